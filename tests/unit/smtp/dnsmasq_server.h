// A real DNS server for relay tests: dnsmasq (Debian's dnsmasq-base) run as a
// child process on 127.0.0.1 and a free port, answering only from the
// records it is given. The domain "test" is local to it: names it does not
// know get NXDOMAIN, known names without the asked type get NODATA.
//
//   std::string why;
//   auto dns = DnsmasqServer::start({"--mx-host=a.test,mx1.a.test,10",
//                                    "--host-record=mx1.a.test,127.0.0.2"}, why);
//   if (!dns) GTEST_SKIP() << why;
//   config.Server.DNSServers = dns->server();
//
// The process is ended (SIGTERM to its pid, then waited for) when the object
// goes away.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pw::test {

class DnsmasqServer {
 public:
  // Starts dnsmasq with these record options ("--mx-host=...",
  // "--host-record=...") and waits until it answers. Null, with the reason
  // in `why`, when dnsmasq is missing or does not come up.
  static std::unique_ptr<DnsmasqServer> start(const std::vector<std::string>& records, std::string& why);
  ~DnsmasqServer();
  DnsmasqServer(const DnsmasqServer&) = delete;
  DnsmasqServer& operator=(const DnsmasqServer&) = delete;

  // "127.0.0.1:<port>", the form of config.Server.DNSServers.
  std::string server() const;
  int port() const { return port_; }

 private:
  DnsmasqServer() = default;
  void stop();

  TempDir dir_;  // holds dnsmasq's log
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace pw::test
