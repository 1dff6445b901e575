#include "store/registry.h"

#include "base/fs.h"
#include "base/log.h"
#include "store/backups.h"
#include "store/raw_files.h"

namespace pw::store {

// The state of one address: loading until `done`, then its mailbox for good.
struct Registry::Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  MailboxPtr mailbox;
};

Registry::Registry(std::string dataDir) : dataDir_(std::move(dataDir)) {}

Registry& mailboxes() {
  static Registry registry;
  return registry;
}

std::shared_ptr<Registry::Slot> Registry::claim(const std::string& username, bool& loader) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = slots_.try_emplace(username);
  if (inserted) it->second = std::make_shared<Slot>();
  loader = inserted;
  return it->second;
}

void Registry::publish(const std::string& username, const std::shared_ptr<Slot>& slot, MailboxPtr mailbox) {
  if (!mailbox) {
    // Nothing registered: the next caller for this address starts afresh.
    std::lock_guard lock(mu_);
    slots_.erase(username);
  }
  std::lock_guard lock(slot->mu);
  slot->mailbox = std::move(mailbox);
  slot->done = true;
  slot->cv.notify_all();
}

MailboxPtr Registry::await(const std::shared_ptr<Slot>& slot) {
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->done; });
  return slot->mailbox;
}

MailboxPtr Registry::find(const std::string& username) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(username);
    if (it == slots_.end()) return nullptr;
    slot = it->second;
  }
  return await(slot);
}

MailboxPtr Registry::getOrCreateMailbox(const std::string& username) {
  LOG("正在获取或创建邮箱: {}", username);
  if (username.empty()) {
    LOG("错误: 请求的邮箱用户名为空");
    return nullptr;
  }
  if (!isSafeAddress(username)) {
    LOG("错误: 无效的邮箱格式: {}", username);
    return nullptr;
  }
  if (auto st = fs::mkdirs(dataDir_); !st) {
    LOG("错误: 无法创建maildata目录: {}", st.error());
    return nullptr;
  }
  bool loader = false;
  auto slot = claim(username, loader);
  if (!loader) {
    MailboxPtr mb = await(slot);
    if (!mb) return nullptr;  // the load that we waited for gave up (logged there)
    LOG("找到已存在于内存中的邮箱: {}, 邮件数量: {}", username, mb->counts().emails);
    return mb;
  }
  LOG("用户 {} 的邮箱不在内存中，正在创建", username);
  MailboxPtr mb;
  try {
    mb = load(username);
  } catch (const std::exception& e) {
    LOG("错误: 加载邮箱 {} 失败: {}", username, e.what());
  }
  publish(username, slot, mb);
  return mb;
}

MailboxPtr Registry::load(const std::string& username) {
  const std::string current = mailboxPath(dataDir_, username);
  const std::string old = oldMailboxPath(dataDir_, username);
  std::string path = current;
  bool found = fs::fileExists(current);
  if (!found && fs::fileExists(old)) {
    path = old;
    found = true;
  }
  LOG("尝试加载邮箱，相对路径: {}, 绝对路径: {}", path, fs::absPath(path));
  auto mb = std::make_shared<Mailbox>(dataDir_);
  if (!found) {
    LOG("邮箱文件不存在: {}, stat {}: no such file or directory", path, path);
    return saveNew(username, std::move(mb));
  }

  LOG("找到现有邮箱文件: {}", path);
  std::string backupPath = createMailboxBackup(path, backupDir(dataDir_));
  if (!backupPath.empty()) LOG("已创建邮箱备份: {}", backupPath);

  std::string pathRead;
  auto st = mb->loadFromDisk(username, &pathRead);
  if (st) {
    const std::size_t total = mb->counts().emails;
    int kept = validateMailbox(mb.get());
    LOG("成功从磁盘加载邮箱，总邮件: {}, 有效邮件: {}", total, kept);
    // The mailbox is not published yet, so no delivery to it can be between
    // its raw write and its save: every raw file without a message is an orphan.
    mb->removeOrphanRawFiles(username);
    return mb;
  }
  LOG("加载邮箱时出错: {}, 将使用备份或新的空邮箱", st.error());

  // The current file is about to be replaced: keep its bytes first. (The older
  // file is never written, so it needs no such care.)
  if (pathRead != old && fs::fileExists(current)) {
    std::string aside = keepUnreadable(current);
    if (aside.empty()) return nullptr;
    keepRawFilesWith(username, current, aside);
  }

  if (!backupPath.empty()) {
    LOG("尝试从备份恢复: {}", backupPath);
    auto restored = std::make_shared<Mailbox>(dataDir_);
    if (auto rs = restored->loadFromFile(backupPath, username); rs) {
      LOG("成功从备份恢复邮箱 {}，邮件数量: {}", username, restored->counts().emails);
      // The unreadable file was moved away: write the restored state in its place.
      if (auto ss = restored->saveToDisk(username); !ss) LOG("保存初始邮箱时出错: {}", ss.error());
      return restored;
    } else {
      LOG("从备份恢复失败: {}", rs.error());
    }
  }
  return saveNew(username, std::make_shared<Mailbox>(dataDir_));
}

MailboxPtr Registry::saveNew(const std::string& username, MailboxPtr mb) {
  LOG("初始化新邮箱: {}", username);
  if (auto st = mb->saveToDisk(username); !st) {
    LOG("保存初始邮箱时出错: {}", st.error());
  } else {
    LOG("成功创建并保存新邮箱: {}", username);
  }
  return mb;
}

std::string Registry::keepUnreadable(const std::string& path) {
  std::string stamp = fileTimestamp(Time::now());
  Error last;
  for (int n = 0; n < 100; ++n) {
    std::string aside = fmt::format("{}{}{}", path, kUnreadableInfix, stamp);
    if (n > 0) aside += fmt::format("-{}", n);
    auto st = fs::renameNoReplace(path, aside);
    if (st) {
      LOG("警告: 无法读取的邮箱文件已另存为: {}", aside);
      return aside;
    }
    last = st.error();
    if (!fs::fileExists(aside)) break;  // not a name clash: give up
  }
  LOG("错误: 无法保留无法读取的邮箱文件 {}: {}; 文件保持不变，暂不使用该邮箱", path, last);
  return {};
}

// The messages of the file kept aside are in no mailbox now, so every later
// load would take their raw files for orphans and remove them: the only whole
// copies of those messages. A second name in a folder paired with the kept
// file (<address>.raw.unreadable-<time>) keeps them for whoever repairs it.
void Registry::keepRawFilesWith(const std::string& username, const std::string& currentPath,
                                const std::string& asidePath) {
  const std::string dir = rawDir(dataDir_, username);
  auto listing = listRawFiles(dir);
  if (!listing) {
    LOG("错误: 无法列出邮件原文目录 {}: {}", dir, listing.error());
    return;
  }
  if (listing->ids.empty()) return;
  const std::string keepDir = dir + asidePath.substr(currentPath.size());
  std::size_t kept = 0;
  for (const std::string& id : listing->ids) {
    const std::string name = id + std::string(kRawFileSuffix);
    if (auto st = linkRawFile(dir + "/" + name, keepDir + "/" + name); !st) {
      LOG("错误: 无法保留邮件原文 {}: {}", name, st.error());
      continue;
    }
    ++kept;
  }
  LOG("警告: 无法读取的邮箱文件中的邮件原文已另存于: {} ({} 个文件)", keepDir, kept);
}

MailboxPtr Registry::initMailbox(const std::string& username) {
  if (!isSafeAddress(username)) {
    LOG("错误: 无效的邮箱格式: {}", username);
    return nullptr;
  }
  bool loader = false;
  auto slot = claim(username, loader);
  if (!loader) return await(slot);
  MailboxPtr mb;
  try {
    if (fs::fileExists(mailboxPath(dataDir_, username)) || fs::fileExists(oldMailboxPath(dataDir_, username))) {
      // A file appeared since the caller looked: load it, never overwrite it.
      if (auto st = fs::mkdirs(dataDir_); st) mb = load(username);
    } else if (auto st = fs::mkdirs(dataDir_); !st) {
      LOG("Error creating maildata directory: {}", st.error());
    } else {
      auto fresh = std::make_shared<Mailbox>(dataDir_);
      if (auto ss = fresh->saveToDisk(username); !ss) {
        LOG("Error saving initial mailbox for {}: {}", username, ss.error());
      } else {
        mb = std::move(fresh);
        LOG("Initialized new mailbox for user {}", username);
      }
    }
  } catch (const std::exception& e) {
    LOG("错误: 加载邮箱 {} 失败: {}", username, e.what());
  }
  publish(username, slot, mb);
  return mb;
}

int validateMailbox(Mailbox* mailbox) {
  if (!mailbox) return 0;
  std::lock_guard lock(mailbox->mu);
  EmailList kept;
  kept.reserve(mailbox->Emails.size());
  int dropped = 0;
  for (auto& e : mailbox->Emails) {
    if (!e) {
      ++dropped;
      continue;
    }
    if (e->Subject.empty()) LOG("警告: 发现无主题邮件，ID={}", e->ID);
    if (!e->hasRawData() && e->Body.empty()) {
      LOG("警告: 发现空内容邮件，ID={}", e->ID);
      ++dropped;
      continue;
    }
    kept.push_back(e);
  }
  if (dropped > 0) {
    LOG("修复邮箱: 移除了 {} 封无效邮件", dropped);
    mailbox->forgetFileLocked();
    mailbox->Emails = std::move(kept);
    mailbox->emailsAbsent = false;
  }
  return static_cast<int>(mailbox->Emails.size());
}

}  // namespace pw::store
