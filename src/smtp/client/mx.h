// DNS look-ups of the outbound relay: mail exchangers and host addresses,
// with c-ares.
//
// Trusts: nothing in DNS answers (c-ares parses them; names reach the log
// and the dialler only). Bounds: every look-up by DnsSettings::timeout
// overall, whatever the servers do.
//
// Each call makes its own c-ares channel and destroys it before returning,
// so calls on different threads share nothing. Errors read "lookup <name>:
// <reason>", e.g. "lookup example.test: no such host" (NXDOMAIN),
// "lookup example.test: no MX records" (the name exists without MX),
// "lookup example.test: i/o timeout" (ErrorKind::Timeout).
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"

namespace pw::smtp {

struct DnsSettings {
  // Empty: the system's resolver configuration (/etc/resolv.conf). Else a
  // comma-separated list of "host:port" ("[v6]:port") name servers, asked
  // instead.
  std::string servers;
  std::chrono::milliseconds timeout = std::chrono::seconds(20);  // per look-up, overall
};

struct MXRecord {
  std::string host;
  uint16_t preference = 0;
};

// The host names by ascending preference; hosts of equal preference in
// random order (RFC 5321 section 5.1).
std::vector<std::string> orderMX(std::vector<MXRecord> records, std::mt19937& rng);

// The domain's MX records. An answer without MX records is an error ("no MX
// records"), as is NXDOMAIN; the caller then falls back to the domain.
Result<std::vector<MXRecord>> lookupMXRecords(const std::string& domain, const DnsSettings& dns);

// lookupMXRecords, ordered by orderMX with a per-thread random source.
Result<std::vector<std::string>> lookupMX(const std::string& domain, const DnsSettings& dns);

// The host's IPv4 and IPv6 addresses as texts ("192.0.2.1", "2001:db8::1"),
// each once, in the order c-ares sorts them (RFC 6724). Never empty on
// success: a name without addresses fails with "no such host".
Result<std::vector<std::string>> lookupHost(const std::string& host, const DnsSettings& dns);

}  // namespace pw::smtp
