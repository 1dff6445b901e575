#include "smtp/client/relay.h"

#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "smtp/client/dial_host.h"
#include "smtp/client/mx.h"

namespace pw::smtp {

namespace {

// The candidate hosts of a domain: its MX hosts, or the domain itself.
std::vector<std::string> candidateHosts(const std::string& domain, const DnsSettings& dns) {
  auto mx = lookupMX(domain, dns);
  if (mx) return std::move(*mx);
  LOG("[SMTP中继] 无法查询域名 {} 的MX记录: {}，尝试直接使用域名", domain, mx.error());
  // The addresses only serve the log: the dialler resolves the name again.
  auto addrs = lookupHost(domain, dns);
  if (!addrs) {
    LOG("[SMTP中继] 域名解析失败: {}，尝试直接使用域名", addrs.error());
  } else {
    LOG("[SMTP中继] 找到A记录: {}", goList(*addrs));
  }
  return {domain};
}

// The first host that connects and greets with 220, in order.
std::optional<Client> connectToExchanger(const std::vector<std::string>& hosts, const RelaySettings& settings,
                                         const DnsSettings& dns) {
  for (const auto& host : hosts) {
    const std::string target = fmt::format("{}:{}", host, settings.port);
    LOG("[SMTP中继] 尝试连接到MX服务器: {}", target);
    auto conn = dialHost(host, settings.port, settings.dialTimeout, dns);
    if (!conn) {
      LOG("[SMTP中继] 连接到 {} 失败: {}", target, conn.error());
      continue;
    }
    auto client = Client::start(std::move(*conn), settings.client);
    if (!client) {
      LOG("[SMTP中继] 创建SMTP客户端失败: {}", client.error());  // start() closed the connection
      continue;
    }
    return std::move(*client);
  }
  return std::nullopt;
}

// One transaction on an open client; true when the message was accepted.
// On a failure the connection is closed without QUIT.
bool sendOne(Client& client, const std::string& from, const std::string& rcpt, const std::string& domain,
             std::string_view data, const std::string& senderDomain) {
  if (auto s = client.hello(senderDomain); !s) {
    LOG("[SMTP中继] EHLO命令失败: {}", s.error());
    client.close();
    return false;
  }
  if (client.hasExtension("STARTTLS")) {
    // The recipient's domain names the server, not the MX host: that is
    // the name its certificate would carry (it is not verified).
    if (auto s = client.startTLS(domain); !s) {
      LOG("[SMTP中继] STARTTLS失败: {}，尝试继续使用非加密连接", s.error());
    } else {
      LOG("[SMTP中继] STARTTLS成功，已升级为加密连接");
    }
  }
  LOG("[SMTP中继] 外部服务器不需要认证，直接发送邮件");
  if (auto s = client.mail(from); !s) {
    LOG("[SMTP中继] MAIL FROM命令失败: {}", s.error());
    client.close();
    return false;
  }
  if (auto s = client.rcpt(rcpt); !s) {
    LOG("[SMTP中继] RCPT TO命令失败: {}", s.error());
    client.close();
    return false;
  }
  if (auto s = client.data(); !s) {
    LOG("[SMTP中继] DATA命令失败: {}", s.error());
    client.close();
    return false;
  }
  if (auto s = client.writeData(data); !s) {
    LOG("[SMTP中继] 写入邮件数据失败: {}", s.error());
    client.close();
    return false;
  }
  if (auto s = client.endData(); !s) {
    LOG("[SMTP中继] 结束DATA命令失败: {}", s.error());
    client.close();
    return false;
  }
  (void)client.quit();  // the message is delivered whatever QUIT says
  return true;
}

}  // namespace

Status relayEmailToExternalRecipients(const std::string& from, const std::vector<std::string>& to,
                                      std::string_view data, const std::string& authUser, const auth::UserTable& users,
                                      const RelaySettings& settings) {
  LOG("[SMTP] 本地SMTP中继：从 {} 发送到 {}", from, goList(to));
  if (from.empty()) {
    LOG("[SMTP] 检测到空发件人，邮件中继服务需要有效的发件人");
    return fail("中继服务需要有效的发件人");
  }
  const auto parts = split(from, '@');
  if (parts.size() != 2) {
    LOG("[SMTP] 警告: 发件人格式无效: {}，拒绝中继", from);
    return failf("无效的发件人格式：{}", from);
  }
  const std::string senderUser(parts[0]);
  const std::string senderDomain(parts[1]);
  if (!users.isLocalDomain(senderDomain)) {
    LOG("[SMTP] 拒绝中继: 发件人域名 {} 不是本地配置的域名", senderDomain);
    return failf("发件人域名 {} 不是本地配置的域名", senderDomain);
  }
  if (!users.hasUser(senderDomain, senderUser)) {
    LOG("[SMTP] 拒绝中继: 用户 {} 在域名 {} 中不存在", senderUser, senderDomain);
    return failf("用户 {} 在域名 {} 中不存在", senderUser, senderDomain);
  }
  if (authUser != senderUser + "@" + senderDomain) {
    if (authUser.empty()) {
      LOG("[SMTP] 拒绝中继: 发件人 {} 未经身份验证", from);
      return failf("发件人 {} 未经身份验证，不允许中继", from);
    }
    LOG("[SMTP] 拒绝中继: 发件人 {} 与已认证用户 {} 不一致", from, authUser);
    return failf("发件人 {} 与已认证用户 {} 不一致，不允许中继", from, authUser);
  }
  LOG("[SMTP] 验证成功: 本地用户 {}@{} 允许中继", senderUser, senderDomain);
  return relayToRecipients(from, to, data, senderDomain, settings);
}

Status relayToRecipients(const std::string& from, const std::vector<std::string>& to, std::string_view data,
                         const std::string& senderDomain, const RelaySettings& settings) {
  const DnsSettings& dns = settings.dns;
  std::size_t successCount = 0;
  for (const auto& rcpt : to) {
    const auto at = rcpt.find('@');
    const std::string domain = at == std::string::npos ? std::string() : rcpt.substr(at + 1);
    auto client = connectToExchanger(candidateHosts(domain, dns), settings, dns);
    if (!client) {
      LOG("[SMTP中继] 无法连接到任何 {} 的邮件服务器", domain);
      continue;
    }
    if (sendOne(*client, from, rcpt, domain, data, senderDomain)) {
      LOG("[SMTP中继] 邮件成功发送到: {}", rcpt);
      ++successCount;
    }
  }
  if (successCount == 0) return fail("所有外部收件人发送失败");
  LOG("[SMTP中继] 成功发送到 {}/{} 个收件人", successCount, to.size());
  return {};
}

}  // namespace pw::smtp
