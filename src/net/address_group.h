// The group a client address counts in, for every per-address budget (the
// connection limits, the failed-login throttle): an IPv4 address alone, an
// IPv6 address together with the rest of its /64 network (a site, and often
// a single host with its changing privacy addresses, gets one /64), and an
// IPv4-mapped IPv6 address as the IPv4 address it carries.
//
// Pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pw::net {

struct AddressGroup {
  std::array<uint8_t, 8> prefix{};  // IPv4: the address in the first 4 bytes; IPv6: the /64
  bool v6 = false;

  bool operator==(const AddressGroup&) const = default;
  // "192.0.2.7" or "2001:db8:1:2::/64".
  std::string text() const;
};

struct AddressGroupHash {
  std::size_t operator()(const AddressGroup& g) const;
};

// The group of a peer address as Conn::remoteAddr() renders it ("1.2.3.4:25",
// "[2001:db8::1]:143") or of a bare IP address; nullopt for anything else.
std::optional<AddressGroup> addressGroup(std::string_view addr);

}  // namespace pw::net
