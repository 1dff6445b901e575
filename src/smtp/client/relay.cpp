#include "smtp/client/relay.h"

#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "smtp/client/dial_host.h"
#include "smtp/client/mx.h"

namespace pw::smtp {

namespace {

using Kind = RecipientOutcome::Kind;

bool isAddressLiteral(const std::string& domain) {
  return domain.size() >= 2 && domain.front() == '[' && domain.back() == ']';
}

// The candidate hosts of a domain: its MX hosts, or the domain itself. An
// address literal has no MX records to look up.
std::vector<std::string> candidateHosts(const std::string& domain, const DnsSettings& dns) {
  if (isAddressLiteral(domain)) return {domain};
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
std::optional<Client> connectToExchanger(const std::vector<std::string>& hosts, const RelaySettings& settings) {
  for (const auto& host : hosts) {
    const std::string target = fmt::format("{}:{}", host, settings.port);
    LOG("[SMTP中继] 尝试连接到MX服务器: {}", target);
    auto conn = dialHost(host, settings.port, settings.dialTimeout, settings.dns);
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

// Permanent for a 5xx reply, temporary for anything else (4xx, I/O).
Kind kindOf(const Error& e) { return e.code() >= 500 && e.code() <= 599 ? Kind::Permanent : Kind::Temporary; }

// Sets every outcome still open (Temporary with no reply yet, i.e. not
// refused at RCPT) to `kind` with `reply`.
void settleOpen(std::vector<RecipientOutcome>& out, const std::vector<bool>& open, Kind kind,
                const std::string& reply) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (open[i]) {
      out[i].kind = kind;
      out[i].reply = reply;
    }
  }
}

}  // namespace

std::string recipientDomain(std::string_view address) {
  const auto at = address.rfind('@');
  return at == std::string_view::npos ? std::string() : toLowerAscii(address.substr(at + 1));
}

Status checkRelaySender(const std::string& from, const std::string& authUser, const auth::UserTable& users) {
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
  return {};
}

std::vector<RecipientOutcome> deliverToDomain(const std::string& from, const std::vector<std::string>& rcpts,
                                              const std::string& domain, std::string_view data,
                                              const std::string& senderDomain, const RelaySettings& settings) {
  std::vector<RecipientOutcome> out;
  for (const auto& r : rcpts) out.push_back({r, Kind::Temporary, {}});
  std::vector<bool> open(rcpts.size(), true);  // not yet decided

  auto client = connectToExchanger(candidateHosts(domain, settings.dns), settings);
  if (!client) {
    LOG("[SMTP中继] 无法连接到任何 {} 的邮件服务器", domain);
    settleOpen(out, open, Kind::Temporary, fmt::format("无法连接到任何 {} 的邮件服务器", domain));
    return out;
  }
  // A failed step settles every recipient still open and closes the
  // connection without QUIT.
  auto failStep = [&](const char* what, const Error& e) {
    LOG("[SMTP中继] {}: {}", what, e);
    settleOpen(out, open, kindOf(e), e.text());
    client->close();
    return out;
  };
  if (auto s = client->hello(senderDomain); !s) return failStep("EHLO命令失败", s.error());
  if (client->hasExtension("STARTTLS")) {
    // The recipient's domain names the server, not the MX host: that is
    // the name its certificate would carry (it is not verified).
    if (auto s = client->startTLS(domain); !s) {
      LOG("[SMTP中继] STARTTLS失败: {}，尝试继续使用非加密连接", s.error());
    } else {
      LOG("[SMTP中继] STARTTLS成功，已升级为加密连接");
    }
  }
  LOG("[SMTP中继] 外部服务器不需要认证，直接发送邮件");
  if (auto s = client->mail(from); !s) return failStep("MAIL FROM命令失败", s.error());
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < rcpts.size(); ++i) {
    auto s = client->rcpt(rcpts[i]);
    if (s) {
      ++accepted;
      continue;
    }
    // A broken stream (no reply code) leaves nothing to go on with.
    if (s.error().code() == 0) return failStep("RCPT TO命令失败", s.error());
    LOG("[SMTP中继] RCPT TO命令失败: {}", s.error());
    out[i].kind = kindOf(s.error());
    out[i].reply = s.error().text();
    open[i] = false;
  }
  if (accepted == 0) {
    client->close();
    return out;
  }
  if (auto s = client->data(); !s) return failStep("DATA命令失败", s.error());
  if (auto s = client->writeData(data); !s) return failStep("写入邮件数据失败", s.error());
  if (auto s = client->endData(); !s) return failStep("结束DATA命令失败", s.error());
  (void)client->quit();  // the message is delivered whatever QUIT says
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!open[i]) continue;
    out[i].kind = Kind::Delivered;
    out[i].reply = "250";
    LOG("[SMTP中继] 邮件成功发送到: {}", out[i].address);
  }
  return out;
}

}  // namespace pw::smtp
