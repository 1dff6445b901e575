/*
 * Connects the SMTP server to delivery. SmtpBackend makes one SmtpSession per connection, and each
 * session shares the backend's registry and settings. A session collects the greeting, the
 * authenticated user, the MAIL sender and the RCPT list. Data packs them into an Envelope for
 * receiveMessage, and Reset clears only the sender and the recipients. Rcpt's relay decision reads
 * from_ and authUser_ as they stand, so it depends on MAIL and AUTH having run before it.
 */
#include "smtp/delivery/smtp_backend.h"

#include <fmt/format.h>

#include <chrono>

#include "base/log.h"
#include "smtp/delivery/intake.h"
#include "store/paths.h"

namespace pw::smtp {

namespace {

constexpr auto kKeepAlivePeriod = std::chrono::seconds(30);

}  // namespace

// Requires exactly one '@': "a@b@c" and "ab" fail and leave user and domain untouched, while "@x"
// gives an empty user.
bool splitAddress(const std::string& address, std::string& user, std::string& domain) {
  auto at = address.find('@');
  if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) return false;
  user = address.substr(0, at);
  domain = address.substr(at + 1);
  return true;
}

// The user part is kept as written, and the domain is replaced by the spelling that localDomain
// returns from the table.
std::optional<std::string> localMailbox(const auth::UserTable& users, const std::string& address) {
  std::string user, domain;
  if (!splitAddress(address, user, domain)) return std::nullopt;
  auto local = users.localDomain(domain);
  if (!local) return std::nullopt;
  return user + "@" + std::string(*local);
}

SmtpBackend::SmtpBackend(store::Registry& registry, DeliverySettings settings)
    : registry_(registry), settings_(std::move(settings)) {}

std::unique_ptr<Session> SmtpBackend::NewSession(net::Conn& conn) {
  std::string addr = conn.remoteAddr();
  LOG("[SMTP] 新连接建立: 客户端IP={}", addr);
  // A TLS connection that reports no TLS info is logged as unencrypted.
  if (auto info = conn.tlsInfo(); conn.isTls() && info) {
    LOG("[SMTP] 安全连接: 客户端={}, TLS版本={:x}, 加密套件={:x}", addr, info->version, info->cipherSuite);
  } else {
    LOG("[SMTP] 非加密连接: 客户端={}", addr);
  }
  if (!conn.isTls()) {
    // Keepalive is set only on plain connections, and its result is ignored.
    LOG("[SMTP] 设置TCP保活: 客户端={}", addr);
    (void)conn.setKeepAlive(kKeepAlivePeriod);
  }
  const bool tls = conn.isTls();
  return std::make_unique<SmtpSession>(std::move(addr), registry_, settings_, tls);
}

SmtpSession::SmtpSession(std::string remoteAddr, store::Registry& registry, const DeliverySettings& settings, bool tls)
    : remoteAddr_(std::move(remoteAddr)), tls_(tls), registry_(registry), settings_(settings) {}

void SmtpSession::Hello(const std::string& clientName, bool extended, const std::string& serverName) {
  heloName_ = clientName;
  extended_ = extended;
  hostName_ = serverName;
}

Status SmtpSession::AuthPlain(const std::string& username, const std::string& password) {
  LOG("[SMTP] 认证尝试: 客户端={}, 用户名={}", remoteAddr_, username);
  std::string matched;
  const auth::LoginOutcome outcome =
      auth::attemptLogin(settings_.throttle.get(), remoteAddr_, [&] { return matchUser(username, password, matched); });
  if (outcome == auth::LoginOutcome::Refused) {
    LOG("[SMTP] 认证被拒绝(登录失败次数过多): 用户名={}, 客户端={}", username, remoteAddr_);
    return Unexpected(Error(auth::kLoginRefusedText, ErrorKind::Other, 454));
  }
  if (outcome == auth::LoginOutcome::Rejected) {
    LOG("[SMTP] 认证失败: 用户名={}, 客户端={}", username, remoteAddr_);
    return Unexpected(Error("invalid username or password", ErrorKind::Other, 535));
  }
  // Set only on success, so a later failed AUTH keeps the user from an earlier success.
  authUser_ = std::move(matched);
  return {};
}

// Three ways to name a user, tried in turn: a bare name (the domains in
// order), a full address, and the lenient pass over every user, which takes
// either form.
bool SmtpSession::matchUser(const std::string& username, const std::string& password, std::string& matched) const {
  const auth::UserTable& users = *settings_.users;

  // For a bare name, the first domain in domains() order whose password check succeeds wins.
  if (username.find('@') == std::string::npos) {
    for (const auto& domain : users.domains()) {
      LOG("[SMTP] 尝试完整用户名认证: {}@{}", username, domain);
      if (users.checkPassword(domain, username, password)) {
        matched = username + "@" + domain;
        LOG("[SMTP] 认证成功(添加域名): 用户名={}, 域名={}, 客户端={}", username, domain, remoteAddr_);
        return true;
      }
    }
  } else {
    std::string user, domain;
    if (splitAddress(username, user, domain) && users.checkPassword(domain, user, password)) {
      matched = username;
      LOG("[SMTP] 认证成功(完整用户名): 用户名={}, 客户端={}", username, remoteAddr_);
      return true;
    }
  }

  // Reached whenever the first pass fails. It compares the input with each user name and each full
  // address as exact strings.
  LOG("[SMTP] 标准认证失败，尝试兼容模式: 用户名={}, 客户端={}", username, remoteAddr_);
  for (const auto& domain : users.domains()) {
    for (const auto& user : users.userNames(domain)) {
      if ((username == user || username == user + "@" + domain) && users.checkPassword(domain, user, password)) {
        matched = user + "@" + domain;
        LOG("[SMTP] 认证成功(兼容模式): 输入={}, 匹配用户={}, 域名={}, 客户端={}", username, user, domain, remoteAddr_);
        return true;
      }
    }
  }
  return false;
}

Status SmtpSession::Mail(const std::string& from, const MailOptions& opts) {
  LOG("[SMTP] MAIL FROM命令: 发件人={}, 客户端={}", from, remoteAddr_);
  // A size of 0 means the client declared none.
  if (opts.size != 0) LOG("[SMTP] 客户端申报邮件大小: {}字节", opts.size);
  if (opts.auth) LOG("[SMTP] 客户端提供验证信息: {}", *opts.auth);
  // Recorded as given; the sender is judged only in Rcpt, for external recipients.
  from_ = from;
  return {};
}

Status SmtpSession::Rcpt(const std::string& to) {
  LOG("[SMTP] RCPT TO命令: 收件人={}, 客户端={}", to, remoteAddr_);
  std::string user, domain;
  if (!splitAddress(to, user, domain)) {
    LOG("[SMTP] 无效的收件人格式: {}", to);
    return fail("invalid recipient format");
  }
  // splitAddress above has already ensured exactly one '@', so localMailbox only has to decide
  // whether the domain is local.
  if (auto mailbox = localMailbox(*settings_.users, to)) {
    // The mailbox's files are named by the address: one that cannot name a
    // file is refused now, rather than accepted and lost at DATA.
    if (!store::isSafeAddress(*mailbox)) {
      LOG("[SMTP] 拒绝本地收件人: 地址无法用作邮箱名: {}, 客户端={}", to, remoteAddr_);
      return fail(Error("Bad recipient address syntax", ErrorKind::Other, 550));
    }
    LOG("[SMTP] 本地域名收件人: 用户={}, 域名={}", user, domain);
  } else {
    LOG("[SMTP] 外部域名收件人: {}@{}", user, domain);
    // Refused now, where the client sees it, rather than accepted and
    // dropped after DATA.
    if (!settings_.relayEnabled) {
      LOG("[SMTP] 拒绝中继: 邮件中继服务未启用, 收件人={}, 客户端={}", to, remoteAddr_);
      return fail(Error(fmt::format("5.7.1 邮件中继服务未启用，不接受外部收件人 <{}>", to), ErrorKind::Other, 550));
    }
    // The check uses the sender and the user at this moment, so a MAIL or AUTH sent after this
    // RCPT does not change the outcome.
    if (auto allowed = checkRelaySender(from_, authUser_, *settings_.users); !allowed) {
      return fail(Error("5.7.1 " + allowed.error().text(), ErrorKind::Other, 550));
    }
  }
  // A recipient is appended only after every check passes. Duplicates are kept, in RCPT order.
  to_.push_back(to);
  return {};
}

Status SmtpSession::Data(DataReader& r) {
  // The Envelope copies the session's strings, so a Reset after Data does not touch the envelope
  // passed to receiveMessage.
  return receiveMessage(r, Envelope{remoteAddr_, from_, to_, authUser_, heloName_, hostName_, extended_, tls_},
                        registry_, settings_);
}

void SmtpSession::Reset() {
  LOG("[SMTP] 重置会话: 客户端={}, 发件人清除, 收件人清除", remoteAddr_);
  // The greeting and the authenticated user survive Reset; only the transaction's sender and
  // recipients are cleared.
  from_.clear();
  to_.clear();
}

void SmtpSession::Logout() { LOG("[SMTP] 会话结束: 客户端={}", remoteAddr_); }

}  // namespace pw::smtp
