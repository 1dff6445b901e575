/*
 * Connects to a host given as an address or a name, all within one deadline set on entry. An
 * address, with any surrounding brackets removed, is dialled at once with the whole time-out. A
 * name is first resolved by lookupHost, and its addresses are then tried in the order returned.
 * Each try gets a share of the time still left, and the first failure is what gets reported.
 */
#include "smtp/client/dial_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>

#include "net/addr.h"
#include "net/socket.h"

namespace pw::smtp {

namespace {

using net::Clock;

// The in6_addr buffer is large enough for either family's parsed form, so one buffer serves both
// inet_pton calls.
bool isAddress(const std::string& host) {
  in6_addr buf{};
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// Clamped at zero once the deadline has passed, so the caller can test count() == 0.
std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

Result<net::ConnPtr> dialHost(const std::string& hostIn, int port, std::chrono::milliseconds timeout,
                              const DnsSettings& dns) {
  const auto deadline = Clock::now() + timeout;
  std::string host = hostIn;
  // "[2001:db8::1]" becomes "2001:db8::1"; a lone "[]" becomes empty and fails just below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string portText = std::to_string(port);
  // An empty host would mean this system to the dialler.
  if (host.empty()) return failf("dial tcp {}: missing host", net::joinHostPort(hostIn, portText));
  if (isAddress(host)) return net::dial(net::joinHostPort(host, portText), timeout);

  DnsSettings bounded = dns;
  // The look-up may not outlast the dial budget: a 10 s time-out with 20 s DNS settings gives DNS
  // 10 s.
  bounded.timeout = std::min(dns.timeout, timeout);
  auto addrs = lookupHost(host, bounded);
  if (!addrs) return fail(addrs.error().wrap("dial tcp: "));

  std::optional<Error> first;
  for (std::size_t i = 0; i < addrs->size(); ++i) {
    // Share what is left among the remaining addresses, at least 2 s each
    // while there is that much.
    const auto left = leftUntil(deadline);
    if (left.count() == 0) break;
    // With 9 s left and 3 addresses, each gets 3 s. With 3 s left, the 1 s share is raised to 2 s.
    // With 1.5 s left, it is raised to all 1.5 s.
    auto share = left / static_cast<long>(addrs->size() - i);
    share = std::max(share, std::min(left, std::chrono::milliseconds(2000)));
    auto conn = net::dial(net::joinHostPort((*addrs)[i], portText), share);
    if (conn) return conn;
    if (!first) first = std::move(conn).error();
  }
  if (first) return fail(std::move(*first));
  // Reached only when no address was dialled, e.g. when the look-up used up the whole time-out.
  return fail(fmt::format("dial tcp {}: i/o timeout", net::joinHostPort(host, portText)), ErrorKind::Timeout);
}

}  // namespace pw::smtp
