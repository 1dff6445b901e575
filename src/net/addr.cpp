/*
 * Text helpers for socket code: splitting and joining host:port texts, rendering a system socket
 * address, and wording errno values. The local and peer forms fetch the address from the
 * descriptor and pass it through sockaddrText, returning an empty string when that system call
 * fails.
 */
#include "net/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

namespace pw::net {

Result<HostPort> splitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) { return fail(fmt::format("address {}: {}", addr, why)); };
  if (addr.empty()) return bad("missing port in address");
  HostPort hp;
  // In the bracketed form the host is whatever lies between the brackets, unchecked; "[::1]:143"
  // gives host "::1" and port "143".
  if (addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    hp.host = std::string(addr.substr(1, close - 1));
    auto rest = addr.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return bad("missing port in address");
    hp.port = std::string(rest.substr(1));
    return hp;
  }
  // The last colon splits, so ":143" yields an empty host. Another colon before it means an
  // unbracketed IPv6 host, which is refused.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  auto host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  hp.host = std::string(host);
  hp.port = std::string(addr.substr(colon + 1));
  return hp;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // Any colon marks an IPv6 host here, so "::1" and "143" become "[::1]:143".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string sockaddrText(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  // The length check keeps each cast within the bytes the caller says are filled in.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4 peer on a dual-stack socket shows as its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

std::string localAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

std::string peerAddrText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which need not be in buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  // Only the first byte is lowered, giving the lower-case wording that callers classify on.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace pw::net
