// Address texts and system error texts for the socket code.
//
// Addresses are "host:port" texts; an IPv6 host is written in brackets
// ("[::1]:143"). System errors are rendered in lower case
// ("connection reset by peer"), the wording callers classify on.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::net {

struct HostPort {
  std::string host;  // without brackets; empty means "every interface" / "this system"
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Fails with
// "address <addr>: missing port in address" and similar texts.
Result<HostPort> splitHostPort(std::string_view addr);
// The inverse: brackets an IPv6 host.
std::string joinHostPort(std::string_view host, std::string_view port);

// "1.2.3.4:25" or "[::1]:25" for a socket address ("" for an unknown family).
std::string sockaddrText(const sockaddr* sa, socklen_t len);
// The local and peer addresses of a socket, as sockaddrText renders them.
std::string localAddrText(int fd);
std::string peerAddrText(int fd);

// strerror(err) with its first letter in lower case.
std::string errnoText(int err);

}  // namespace pw::net
