// Dialling a mail exchanger by name, with the relay's own resolver.
//
// Trusts: nothing in the host name (it comes from DNS or from a client's
// recipient address); it is only resolved and connected to. Bounds: the
// resolution and every connection attempt together by one time-out.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "net/conn.h"
#include "smtp/client/mx.h"

namespace pw::smtp {

// Connects to port `port` of `host`: an IPv4 or IPv6 address (an IPv6 one
// may stand in brackets) or a name, resolved by lookupHost with `dns`. The
// addresses are tried in turn, sharing `timeout`, which bounds the
// resolution as well. Errors read like net::dial's ("dial tcp
// 192.0.2.1:25: connect: connection refused"; "dial tcp: lookup mx.test: no
// such host"); with several addresses the first address's error is kept.
Result<net::ConnPtr> dialHost(const std::string& host, int port, std::chrono::milliseconds timeout,
                              const DnsSettings& dns);

}  // namespace pw::smtp
