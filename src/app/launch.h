// The second half of start-up: certificates, one thread per listening
// service, readiness probes.
#pragma once

#include <string>

namespace pw::app {

// Starts every service and probes it; returns once all are started, after
// logging "服务器已启动，等待连接...". The addresses are ":<port>" as formed
// by run(). Runs on the start-up thread after `config` is complete; no
// failure here ends the process.
void launchServices(const std::string& smtpAddr, const std::string& smtpsAddr, const std::string& pop3Addr);

}  // namespace pw::app
