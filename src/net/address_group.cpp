/*
 * Reduces a peer address to its budget group. It parses the host as IPv4, then as IPv6, and keeps
 * either the four IPv4 bytes or the first eight IPv6 bytes. It also gives the group a text form
 * and a hash.
 */
#include "net/address_group.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>

#include "net/addr.h"

namespace pw::net {

std::string AddressGroup::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    ::inet_ntop(AF_INET, prefix.data(), buf, sizeof buf);
    return buf;
  }
  std::array<uint8_t, 16> full{};
  std::memcpy(full.data(), prefix.data(), prefix.size());
  ::inet_ntop(AF_INET6, full.data(), buf, sizeof buf);
  return std::string(buf) + "/64";
}

std::size_t AddressGroupHash::operator()(const AddressGroup& g) const {
  uint64_t bits = 0;
  std::memcpy(&bits, g.prefix.data(), sizeof bits);
  // Hashes the eight prefix bytes and mixes in a fixed constant for IPv6, so an IPv4 group and a
  // /64 with the same leading bytes need not collide.
  return std::hash<uint64_t>()(bits) ^ (g.v6 ? 0x9e3779b97f4a7c15ULL : 0);
}

std::optional<AddressGroup> addressGroup(std::string_view addr) {
  std::string host(addr);
  // A text without a port fails to split, and the whole text is then tried as a bare address.
  if (auto hp = splitHostPort(addr); hp) host = hp->host;
  AddressGroup g;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::memcpy(g.prefix.data(), &v4, sizeof v4);
    return g;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(g.prefix.data(), &v6.s6_addr[12], 4);
    return g;
  }
  g.v6 = true;
  std::memcpy(g.prefix.data(), v6.s6_addr, g.prefix.size());
  return g;
}

}  // namespace pw::net
