// The second half of start-up: certificates, one thread per listening
// service, readiness probes.
#pragma once

#include <string>

#include "config/config.h"

namespace pw::app {

// Starts every service and probes it; returns once all are started, after
// logging "服务器已启动，等待连接...". Each service gets the values of `cfg`
// it needs (the users as one auth::UserTable, the certificates as one
// tls::CertificateSet, both shared and immutable; one auth::LoginThrottle
// for every login of every service); `configPath` is the file
// the certificates' paths are read from. The addresses are ":<port>" as
// formed by run(). First raises the process's descriptor limit and gives
// each service a connection limiter (max_connections_per_ip per client
// address; together at most the connections the descriptors allow). Runs
// once, on the start-up thread; no failure here ends the process.
void launchServices(const config::Config& cfg, const std::string& configPath, const std::string& smtpAddr,
                    const std::string& smtpsAddr, const std::string& pop3Addr);

}  // namespace pw::app
