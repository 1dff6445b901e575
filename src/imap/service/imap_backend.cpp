/*
 * Logs a user in through the login throttle and the user table, makes sure the user's INBOX
 * mailbox is registered in the store's registry, preloads it, and returns an IMAPUser for the
 * session. IMAPUser turns folder listing, lookup, creation, deletion and renaming into registry
 * calls keyed by its user name, and returns IMAPMailbox views that hold only names and the one
 * registry pointer chosen at construction.
 */
#include "imap/service/imap_backend.h"

#include "base/fs.h"
#include "base/log.h"
#include "imap/service/mailbox_view.h"

namespace pw::imap {

// A null user table becomes an empty one and a null registry the global store::mailboxes(), so
// neither is null later; the throttle may stay null.
IMAPBackend::IMAPBackend(std::shared_ptr<const auth::UserTable> users, store::Registry* registry,
                         std::shared_ptr<auth::LoginThrottle> throttle)
    : users_(users != nullptr ? std::move(users) : std::make_shared<const auth::UserTable>()),
      registry_(registry != nullptr ? registry : &store::mailboxes()),
      throttle_(std::move(throttle)) {}

Result<UserPtr> IMAPBackend::Login(const ConnInfo& conn, const std::string& username, const std::string& password) {
  LOG("[IMAP] 用户尝试登录: 用户={}, 客户端={}", username, conn.remoteAddr);
  // The password check runs inside the lambda, so attemptLogin decides whether it runs at all; a
  // Refused outcome leaves the password unchecked.
  const auth::LoginOutcome outcome =
      auth::attemptLogin(throttle_.get(), conn.remoteAddr, [&] { return users_->checkAddress(username, password); });
  if (outcome == auth::LoginOutcome::Refused) {
    LOG("[IMAP] 用户登录被拒绝(登录失败次数过多): 用户={}, 客户端={}", username, conn.remoteAddr);
    return fail(std::string("[UNAVAILABLE] ") + auth::kLoginRefusedText);
  }
  if (outcome == auth::LoginOutcome::Rejected) {
    LOG("[IMAP] 用户登录失败: 用户={}, 密码不匹配", username);
    return fail("invalid username or password");
  }
  // Registration must come first: the preload view finds INBOX with the registry's find and fails
  // when nothing is registered.
  registerMailbox(username);

  // The preload view is temporary, so its load time is lost; the session's own views reload on
  // their first refresh.
  IMAPMailbox preload(username, registry_);
  if (auto st = preload.loadUserEmails(); !st) {
    LOG("[IMAP] 加载用户邮件失败，但允许继续登录: {}", st.error());
  } else {
    LOG("[IMAP] 用户邮件预加载成功: {}", username);
  }
  LOG("[IMAP] 用户登录成功: 用户={}", username);
  return UserPtr(std::make_unique<IMAPUser>(username, registry_));
}

// The registry's own paths load or create the mailbox, so no other service
// ever sees it before it is complete.
void IMAPBackend::registerMailbox(const std::string& username) {
  // A mailbox already in the registry is kept as it is, without looking at files.
  if (registry_->find(username)) {
    LOG("[IMAP] 用户邮箱已在内存中: {}", username);
    return;
  }
  if (!store::isSafeAddress(username)) {
    // Such a name cannot name files; the registry refuses it (and logs why).
    (void)registry_->getOrCreateMailbox(username);
    return;
  }
  const std::string current = store::mailboxPath(registry_->dataDir(), username);
  const std::string old = store::oldMailboxPath(registry_->dataDir(), username);
  bool found = false;
  // The current file name is checked before the older one; either means a mailbox to load rather
  // than create.
  if (fs::fileExists(current)) {
    LOG("[IMAP] 找到现有邮箱文件(新格式): {}", current);
    found = true;
  } else if (fs::fileExists(old)) {
    LOG("[IMAP] 找到现有邮箱文件(旧格式): {}", old);
    found = true;
  }
  if (found) {
    LOG("[IMAP] 发现已有邮箱文件，将在后续过程中加载");
    (void)registry_->getOrCreateMailbox(username);
    return;
  }
  LOG("[IMAP] 创建新邮箱: 用户={}", username);
  (void)registry_->initMailbox(username);
}

IMAPUser::IMAPUser(std::string username, store::Registry* registry)
    : username_(std::move(username)), registry_(registry) {}

std::string IMAPUser::Username() const { return username_; }

Result<std::vector<MailboxPtr>> IMAPUser::ListMailboxes(bool subscribed) {
  auto folders = registry_->listFolders(username_);
  if (!folders) return fail(std::move(folders).error());
  std::vector<MailboxPtr> list;
  list.reserve(folders->size());
  for (const store::Registry::FolderEntry& f : *folders) {
    if (subscribed && !f.subscribed) continue;
    std::vector<std::string> attributes;
    // INBOX gets only \Noinferiors, never the children or special-use attributes a folder gets.
    if (f.name == kInboxName) {
      attributes.emplace_back("\\Noinferiors");
    } else {
      attributes.emplace_back(f.hasChildren ? "\\HasChildren" : "\\HasNoChildren");
      if (!f.specialUse.empty()) attributes.emplace_back(f.specialUse);
    }
    list.push_back(std::make_unique<IMAPMailbox>(username_, registry_, f.name, std::move(attributes)));
  }
  return list;
}

Result<MailboxPtr> IMAPUser::GetMailbox(const std::string& name) {
  if (name == kInboxName) return MailboxPtr(std::make_unique<IMAPMailbox>(username_, registry_));
  // The folder is fetched only to prove it exists; the view looks it up again on each operation
  // and gets no LIST attributes.
  if (auto mb = registry_->getFolder(username_, name); !mb) return fail(std::move(mb).error());
  return MailboxPtr(std::make_unique<IMAPMailbox>(username_, registry_, name, std::vector<std::string>{}));
}

pw::Status IMAPUser::CreateMailbox(const std::string& name) { return registry_->createFolder(username_, name); }

pw::Status IMAPUser::DeleteMailbox(const std::string& name) { return registry_->deleteFolder(username_, name); }

pw::Status IMAPUser::RenameMailbox(const std::string& existingName, const std::string& newName) {
  return registry_->renameFolder(username_, existingName, newName);
}

pw::Status IMAPUser::Logout() { return {}; }

}  // namespace pw::imap
