/*
 * Tests validatePorts, which only logs warnings: a port used by more than one service, a
 * privileged port (zero and negatives included), and the usual port of one service configured for
 * another. warningsFor builds a Server from seven ports, captures each message validatePorts logs,
 * and returns them sorted so the comparison does not depend on logging order.
 */
#include "config/ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/config.h"

namespace pw::config {
namespace {

// The messages validatePorts logs for these ports, in sorted order.
std::vector<std::string> warningsFor(int64_t smtp, int64_t smtps, int64_t pop3, int64_t pop3s, int64_t imap,
                                     int64_t imaps, int64_t relay) {
  // The seven ports fill the Server's leading fields positionally, so this order must follow the
  // struct's field declarations.
  const Server server = {smtp, smtps, pop3, pop3s, imap, imaps, relay, false, ""};
  std::vector<std::string> got;
  log::setObserver([&](std::string_view line) {
    // Each log line carries a source location ending in .cpp: before the message, which starts
    // after the next ": ".
    auto msg = line.substr(line.find(": ", line.find(".cpp:")) + 2);
    msg.remove_suffix(1);  // the line feed
    got.emplace_back(msg);
  });
  validatePorts(server);
  log::setObserver(nullptr);
  std::sort(got.begin(), got.end());
  return got;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ValidatePorts, Warnings) {
  struct Case {
    const char* name;
    int64_t ports[7];  // SMTP SMTPS POP3 POP3S IMAP IMAPS relay
    std::vector<std::string> want;
  } cases[] = {
      {"defaults of the generated file", {2525, 2465, 2110, 2995, 2143, 2993, 2587}, {}},
      {"SMTP and relay share", {2525, 2465, 2110, 2995, 2143, 2993, 2525}, {"警告: 端口 2525 被多个服务使用"}},
      {"three share",
       {2525, 2465, 2525, 2995, 2525, 2993, 2587},
       {"警告: 端口 2525 被多个服务使用", "警告: 端口 2525 被多个服务使用"}},
      {"standard SMTP port",
       {25, 2465, 2110, 2995, 2143, 2993, 2587},
       {"警告: SMTP服务使用特权端口 25，需要管理员权限运行"}},
      {"POP3 on the POP3S port",
       {2525, 2465, 995, 2995, 2143, 2993, 2587},
       {"警告: POP3服务使用特权端口 995，需要管理员权限运行",
        "警告: 端口 995 通常用于 POP3S 服务，但当前配置用于 POP3 服务"}},
      {"SMTP and relay on 25",
       {25, 2465, 2110, 2995, 2143, 2993, 25},
       {"警告: 端口 25 被多个服务使用", "警告: 中继服务使用特权端口 25，需要管理员权限运行",
        "警告: 端口 25 通常用于 SMTP 服务，但当前配置用于 中继 服务"}},
      {"zero and negative are privileged",
       {2525, 0, 2110, -1, 2143, 2993, 2587},
       {"警告: SMTPS服务使用特权端口 0，需要管理员权限运行", "警告: POP3S服务使用特权端口 -1，需要管理员权限运行"}},
  };
  // Three services on one port give two identical warnings, so the comparison keeps duplicates
  // rather than sets.
  for (const auto& c : cases) {
    const auto* p = c.ports;
    EXPECT_EQ(warningsFor(p[0], p[1], p[2], p[3], p[4], p[5], p[6]), sorted(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace pw::config
