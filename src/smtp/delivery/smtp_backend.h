// The system's side of the SMTP engine: the Backend that every listener
// shares and the Session of one conversation (authentication against the
// user table, the envelope, and DATA through intake.h).
//
// Trusts nothing the client sends: addresses are recorded verbatim and only
// split at "@"; AUTH compares names and passwords byte for byte, never logs a
// password, and counts in the shared login throttle (a banned address gets
// 454 4.7.0 without its password being checked; the delay after repeated
// failures holds only this connection's thread). A recipient's domain is matched against the local domains
// without regard to letter case; a local recipient whose mailbox the store
// could not name is refused at RCPT.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "smtp/delivery/delivery_settings.h"
#include "smtp/server/session_interface.h"
#include "store/registry.h"

namespace pw::smtp {

class SmtpBackend final : public Backend {
 public:
  // Deliveries go to mailboxes of `registry`, under `settings`.
  explicit SmtpBackend(store::Registry& registry = store::mailboxes(), DeliverySettings settings = {});

  std::unique_ptr<Session> NewSession(net::Conn& conn) override;

 private:
  store::Registry& registry_;
  DeliverySettings settings_;
};

// One conversation between two HELO/EHLO commands.
class SmtpSession final : public Session {
 public:
  // `settings` must outlive the session.
  SmtpSession(std::string remoteAddr, store::Registry& registry, const DeliverySettings& settings, bool tls = false);

  void Hello(const std::string& clientName, bool extended, const std::string& serverName) override;
  Status AuthPlain(const std::string& username, const std::string& password) override;
  Status Mail(const std::string& from, const MailOptions& opts) override;
  Status Rcpt(const std::string& to) override;
  Status Data(DataReader& r) override;
  void Reset() override;
  void Logout() override;

  const std::string& authUser() const { return authUser_; }
  const std::string& from() const { return from_; }
  const std::vector<std::string>& to() const { return to_; }

 private:
  // The user `username` and `password` name, as a full address in
  // `matched`; false when none (logs each way tried).
  bool matchUser(const std::string& username, const std::string& password, std::string& matched) const;

  std::string remoteAddr_;
  std::string from_;
  std::vector<std::string> to_;
  std::string authUser_;
  bool tls_;
  std::string heloName_;
  std::string hostName_ = "localhost";
  bool extended_ = true;
  store::Registry& registry_;
  const DeliverySettings& settings_;
};

// The two pieces of `address` around "@", or false unless there are exactly two.
bool splitAddress(const std::string& address, std::string& user, std::string& domain);

// The mailbox that mail for the recipient `address` goes to: the address with
// its domain spelled as in `users` when that domain is local (found without
// regard to letter case: "bob@ALPHA.test" -> "bob@alpha.test"); nullopt for
// an external recipient or an address without exactly one "@". The result
// may still be an address the store refuses (store::isSafeAddress).
std::optional<std::string> localMailbox(const auth::UserTable& users, const std::string& address);

}  // namespace pw::smtp
