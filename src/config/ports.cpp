/*
 * Checks the seven configured ports of a Server and only logs warnings: shared ports, ports below
 * 1024, and standard mail ports used for another service. It changes nothing and returns nothing.
 */
#include "config/ports.h"

#include <cstdint>
#include <map>
#include <string>

#include "base/log.h"
#include "config/config.h"

namespace pw::config {

namespace {

struct PortName {
  int64_t port;
  const char* name;
};

constexpr PortName kStandardPorts[] = {
    {25, "SMTP"}, {465, "SMTPS"}, {110, "POP3"}, {995, "POP3S"}, {143, "IMAP"}, {993, "IMAPS"},
};

}  // namespace

void validatePorts(const Server& s) {
  const PortName services[] = {
      {s.SMTPPort, "SMTP"}, {s.SMTPSPort, "SMTPS"}, {s.POP3Port, "POP3"},  {s.POP3SPort, "POP3S"},
      {s.IMAPPort, "IMAP"}, {s.IMAPSPort, "IMAPS"}, {s.RelayPort, "中继"},
  };

  // port -> the last service configured on it
  std::map<int64_t, std::string> ports;
  // Keyed by port, the map keeps the last service listed for a shared port. For example, if SMTP
  // and relay both use 25, the later checks name only the relay (中继).
  for (const auto& svc : services) ports[svc.port] = svc.name;

  std::map<int64_t, int> counts;
  for (const auto& svc : services) {
    // The warning fires for the second and each further service on a port, so three services
    // sharing one port log it twice.
    if (++counts[svc.port] > 1) LOG("警告: 端口 {} 被多个服务使用", svc.port);
  }

  for (const auto& [port, name] : ports) {
    // Iterating the map warns once per distinct port, however many services share it.
    if (port < 1024) LOG("警告: {}服务使用特权端口 {}，需要管理员权限运行", name, port);
  }

  for (const auto& standard : kStandardPorts) {
    auto it = ports.find(standard.port);
    if (it != ports.end() && it->second != standard.name) {
      LOG("警告: 端口 {} 通常用于 {} 服务，但当前配置用于 {} 服务", standard.port, standard.name, it->second);
    }
  }
}

}  // namespace pw::config
