// Start-up probes: can a port be bound, does a started listener answer.
//
// Addresses are "host:port"; an empty host (or 0.0.0.0) is probed at
// 127.0.0.1. Each probe connects within 2 seconds and waits at most 2 seconds
// for the greeting; its content is not examined. Run on the start-up thread.
#pragma once

#include <string>

#include "base/error.h"

namespace pw::app {

// Binds an IPv4 listener on addr and closes it at once. Failure:
// "端口 <addr> 被占用: <cause>".
Status checkPort(const std::string& addr);

// Connects and reads one line (or whatever arrives before the peer closes).
// Failures: "无法连接到服务器 <addr>: <cause>", "无法读取服务器响应: <cause>".
Status checkServer(const std::string& addr);

// As checkServer, but a failure is the connection's or the read's own error.
Status checkLocalServer(const std::string& addr);

}  // namespace pw::app
