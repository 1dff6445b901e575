// Commands of the authorization state: USER, PASS, STLS, CAPA, QUIT.
// Trusts: nothing the client sends; the server's user table decides logins,
// and its login throttle may refuse or slow them ([IN-USE]); without TLS,
// USER and PASS are refused ([AUTH]) unless the server allows them.
#include "base/log.h"
#include "base/text.h"
#include "pop3/pop3_server.h"
#include "pop3/pop3_session.h"
#include "tls/context.h"

namespace pw::pop3 {

bool POP3Session::loginAllowed() const { return server_->allowInsecureAuth || tlsActive_; }

// Logins wait for TLS when the server says so: told with a reply of its own,
// not counted as a failing cycle.
bool POP3Session::refuseWithoutTLS(std::string_view verb) {
  if (loginAllowed()) return false;
  LOG("{} from {} refused: login requires TLS", verb, remoteAddr_);
  sendResponse(server_->tlsConfig ? "-ERR [AUTH] Login requires TLS: use STLS first"
                                  : "-ERR [AUTH] Login requires TLS: use the POP3S port");
  return true;
}

Status POP3Session::handleUser(const Args& args) {
  if (refuseWithoutTLS("USER")) return {};
  username_ = args[0];
  LOG("User command received: {} from {}", username_, remoteAddr_);
  sendResponse("+OK User accepted");
  return {};
}

Status POP3Session::handlePass(const Args& args) {
  if (refuseWithoutTLS("PASS")) return {};
  // Only a full address "<name>@<domain>" logs in (exact, case-sensitive).
  const auth::LoginOutcome outcome = auth::attemptLogin(
      server_->throttle.get(), remoteAddr_, [&] { return server_->users->checkAddress(username_, args[0]); });
  if (outcome == auth::LoginOutcome::Refused) {
    LOG("Login of user {} from {} refused: too many failed logins", username_, remoteAddr_);
    sendResponse(std::string("-ERR [IN-USE] ") + auth::kLoginRefusedText);
    return {};
  }
  if (outcome == auth::LoginOutcome::Rejected) {
    LOG("Failed authentication attempt for user {} from {}", username_, remoteAddr_);
    sendResponse("-ERR Invalid username or password");
    return {};
  }
  LOG("认证成功，准备加载用户 {} 的邮箱", username_);
  mailbox_ = server_->registry->getOrCreateMailbox(username_);
  if (mailbox_) {
    // The numbers and the log lines come from one listing.
    const store::Listing listing = mailbox_->list();
    store::EmailList stored;
    stored.reserve(listing.entries.size());
    for (const auto& entry : listing.entries) stored.push_back(entry.email);
    numbers_.bind(stored);
    LOG("邮箱加载完成: 用户={}, 邮件数={}", username_, stored.size());
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
      const store::Listed& entry = listing.entries[i];
      const store::Email& e = *entry.email;
      const store::MessageMarks& marks = entry.marks;
      LOG("邮件 #{}: ID={}, 发件人={}, 收件人={}, 主题={}, 大小={}, 已读={}, 已删除={}", i + 1, e.ID, e.From,
          goList(store::items(e.To)), e.Subject, e.Size, goBool(marks.read), goBool(marks.deleted));
    }
  } else {
    LOG("警告: 用户 {} 的邮箱为空", username_);
  }
  state_ = State::Transaction;
  LOG("User {} successfully authenticated from {}", username_, remoteAddr_);
  sendResponse("+OK Password accepted");
  return {};
}

Status POP3Session::handleSTLS(const Args&) {
  if (tlsActive_) {
    LOG("STLS from {} refused: TLS already active", remoteAddr_);
    return fail("Command not permitted when TLS active");
  }
  if (!server_->tlsConfig) {
    LOG("TLS not supported for connection from {}", remoteAddr_);
    return fail("TLS not supported on this server");
  }
  LOG("Starting TLS handshake for connection from {}", remoteAddr_);
  sendResponse("+OK Begin TLS negotiation");
  // The handshake has a deadline of its own; the next cycle arms its read
  // deadline afresh, and every reply its write deadline.
  auto upgraded = tls::serverHandshake(conn_, server_->tlsConfig, net::after(server_->tlsHandshakeTimeout));
  if (!upgraded) {
    LOG("TLS handshake failed for {}: {}", remoteAddr_, upgraded.error());
    return socketFailure(std::move(upgraded).error());
  }
  {
    std::lock_guard lock(mu_);
    conn_ = std::move(*upgraded);
    tlsActive_ = true;
    // Plain text that arrived after the STLS line is never taken as a command.
    reader_.reset(conn_.get());
    writer_.reset(conn_.get());
  }
  LOG("TLS handshake completed for connection from {}", remoteAddr_);
  return {};
}

Status POP3Session::handleCapa(const Args&) {
  LOG("CAPA command from {}", remoteAddr_);
  std::string lines = loginAllowed() ? "USER\r\n" : "";
  lines += "UIDL\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\n";
  if (state_ == State::Authorization && server_->tlsConfig && !tlsActive_) lines += "STLS\r\n";
  lines += "IMPLEMENTATION Postwick\r\n";
  sendMultiline("+OK Capability list follows", lines);
  return {};
}

Status POP3Session::quitAuthorization(const Args&) {
  LOG("Client {} requested QUIT during authorization", remoteAddr_);
  LOG("QUIT command from {}: 会话结束", remoteAddr_);
  sendResponse("+OK 再见，POP3会话已结束");
  quit_ = true;
  return {};
}

}  // namespace pw::pop3
