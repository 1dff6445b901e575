// The IMAP service's backend: login against the configured users, and the
// logged-in user with exactly one mailbox, INBOX (mailbox_view.h).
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
  // One INBOX, whether or not only subscribed mailboxes are asked for.
  Result<std::vector<MailboxPtr>> ListMailboxes(bool subscribed) override;
  // INBOX, else "没有这个邮箱: <name>".
  Result<MailboxPtr> GetMailbox(const std::string& name) override;
  pw::Status CreateMailbox(const std::string& name) override;  // "不支持创建邮箱"
  pw::Status DeleteMailbox(const std::string& name) override;  // "不支持删除邮箱"
  pw::Status RenameMailbox(const std::string& existingName,
                           const std::string& newName) override;  // "不支持重命名邮箱"
  pw::Status Logout() override;

 private:
  std::string username_;
  store::Registry* registry_;
};

}  // namespace pw::imap
