// The IMAP service's backend: login against the configured users, and the
// logged-in user with INBOX and the folders of the store's registry
// (mailbox_view.h).
//
// Network-facing: the user name and password come from the client as typed
// and are compared exactly (no case folding, no trimming); only a full
// address "<name>@<configured domain>" can log in. The password is never
// logged. The user name names the user's mailbox files, and only after a
// successful login, so it is always a configured user.
//
// Threads: Login is called from every connection's thread at once; it reads
// the user table (immutable) and the registry (thread-safe). An IMAPUser and
// its mailboxes belong to one connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/login_throttle.h"
#include "auth/user_table.h"
#include "imap/engine/backend_interface.h"
#include "store/registry.h"

namespace pw::imap {

class IMAPBackend final : public Backend {
 public:
  // Logins are checked against `users` (null: nobody logs in), through
  // `throttle` (null: no throttling). Mailboxes come from `registry`
  // (store::mailboxes() when null), which outlives every session.
  explicit IMAPBackend(std::shared_ptr<const auth::UserTable> users, store::Registry* registry = nullptr,
                       std::shared_ptr<auth::LoginThrottle> throttle = nullptr);

  // Checks the full address and password against the user table
  // (UserTable::checkAddress) through the login throttle; on success makes
  // sure the user's mailbox is registered (loaded from its file, or created
  // empty when there is none) and preloads it with the IMAP loading rules,
  // whose failure is logged and does not stop the login. Errors: "invalid
  // username or password"; "[UNAVAILABLE] " and auth::kLoginRefusedText for
  // an address the throttle refuses (its password unchecked).
  Result<UserPtr> Login(const ConnInfo& conn, const std::string& username, const std::string& password) override;

 private:
  void registerMailbox(const std::string& username);
  std::shared_ptr<const auth::UserTable> users_;
  store::Registry* registry_;
  std::shared_ptr<auth::LoginThrottle> throttle_;
};

class IMAPUser final : public User {
 public:
  IMAPUser(std::string username, store::Registry* registry);

  std::string Username() const override;
  // INBOX (\Noinferiors) and the folders by name, each with \HasChildren or
  // \HasNoChildren and its special-use attribute; only those subscribed
  // to (INBOX always) when `subscribed`.
  Result<std::vector<MailboxPtr>> ListMailboxes(bool subscribed) override;
  // INBOX or an existing folder, else "没有这个邮箱: <name>".
  Result<MailboxPtr> GetMailbox(const std::string& name) override;
  // The registry's folder operations (store/registry.h), errors included.
  pw::Status CreateMailbox(const std::string& name) override;
  pw::Status DeleteMailbox(const std::string& name) override;
  pw::Status RenameMailbox(const std::string& existingName, const std::string& newName) override;
  pw::Status Logout() override;

 private:
  std::string username_;
  store::Registry* registry_;
};

}  // namespace pw::imap
