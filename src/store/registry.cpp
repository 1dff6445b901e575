#include "store/registry.h"

#include "base/fs.h"
#include "base/log.h"
#include "store/backups.h"
#include "store/folder_names.h"
#include "store/journal.h"
#include "store/raw_files.h"

namespace pw::store {

// The state of one address: loading until `done`, then its mailbox for good.
struct Registry::Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  MailboxPtr mailbox;
};

Registry::Registry(std::string dataDir) : dataDir_(std::move(dataDir)) {
  flusher_ = std::thread([this] { backgroundLoop(false); });
  folder_ = std::thread([this] { backgroundLoop(true); });
}

Registry::~Registry() { stopBackground(); }

void Registry::stopBackground() {
  {
    std::lock_guard lock(backgroundMu_);
    stopping_ = true;
  }
  backgroundCv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  if (folder_.joinable()) folder_.join();
}

std::vector<std::pair<std::string, MailboxPtr>> Registry::published() {
  std::vector<std::pair<std::string, std::shared_ptr<Slot>>> slots;
  {
    std::lock_guard lock(mu_);
    slots.reserve(slots_.size());
    for (const auto& [address, slot] : slots_) slots.emplace_back(address, slot);
  }
  std::vector<std::pair<std::string, MailboxPtr>> out;
  out.reserve(slots.size());
  for (auto& [address, slot] : slots) {
    std::lock_guard lock(slot->mu);
    if (slot->done && slot->mailbox) out.emplace_back(std::move(address), slot->mailbox);
  }
  return out;
}

void Registry::backgroundLoop(bool folding) {
  std::unique_lock lock(backgroundMu_);
  while (!stopping_) {
    backgroundCv_.wait_for(lock, kTick);
    if (stopping_) break;
    lock.unlock();
    for (const auto& [address, mb] : published()) {
      if (folding) {
        mb->foldIfDue(address, kIdleFold);
      } else {
        mb->flushIfDue(kTick);
      }
    }
    lock.lock();
  }
}

void Registry::shutdown() {
  stopBackground();
  for (const auto& [address, mb] : published()) {
    if (auto st = mb->foldNow(address); !st) LOG("[邮箱] 警告: 合并邮箱日志失败: {}, {}", address, st.error());
  }
}

std::size_t Registry::recoverJournals() {
  auto names = fs::listDir(dataDir_);
  if (!names) return 0;
  std::size_t recovered = 0;
  for (const std::string& name : *names) {
    if (name.size() <= kJournalSuffix.size() ||
        name.compare(name.size() - kJournalSuffix.size(), kJournalSuffix.size(), kJournalSuffix) != 0) {
      continue;
    }
    const std::string address = name.substr(0, name.size() - kJournalSuffix.size());
    auto size = fs::fileSize(fmt::format("{}/{}", dataDir_, name));
    if (!size || *size == 0 || !isSafeAddress(address)) continue;
    LOG("[邮箱] 发现未合并的邮箱日志，正在恢复: {}", address);
    // The first load replays the journal and folds it into the file.
    if (getOrCreateMailbox(address)) ++recovered;
  }
  for (const std::string& name : *names) {
    if (!name.ends_with(kFolderDirSuffix)) continue;
    const std::string address = name.substr(0, name.size() - kFolderDirSuffix.size());
    if (isSafeAddress(address)) recovered += recoverFolderJournals(address);
  }
  return recovered;
}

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
  return obtain(username);
}

MailboxPtr Registry::obtain(const std::string& username) {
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
  auto mb = std::make_shared<Mailbox>(dataDir_, username);
  // Not handed out yet: no fold of it is writing, so these are leftovers.
  mb->removeWriteLeftovers(username);
  if (!found) {
    LOG("邮箱文件不存在: {}, stat {}: no such file or directory", path, path);
    return saveNew(username, std::move(mb));
  }

  LOG("找到现有邮箱文件: {}", path);
  std::string backupPath = createMailboxBackup(path, backupDirOf(username));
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
    auto restored = std::make_shared<Mailbox>(dataDir_, username);
    if (auto rs = restored->loadFromFile(backupPath, username); rs) {
      LOG("成功从备份恢复邮箱 {}，邮件数量: {}", username, restored->counts().emails);
      // The unreadable file was moved away: write the restored state in its place.
      if (auto ss = restored->saveToDisk(username); !ss) LOG("保存初始邮箱时出错: {}", ss.error());
      return restored;
    } else {
      LOG("从备份恢复失败: {}", rs.error());
    }
  }
  return saveNew(username, std::make_shared<Mailbox>(dataDir_, username));
}

MailboxPtr Registry::saveNew(const std::string& username, MailboxPtr mb) {
  LOG("初始化新邮箱: {}", username);
  // Without any mailbox file, the load makes the mailbox empty, replays a
  // journal that outlived the file, and saves.
  const bool noFile =
      !fs::fileExists(mailboxPath(dataDir_, username)) && !fs::fileExists(oldMailboxPath(dataDir_, username));
  if (auto st = noFile ? mb->loadFromDisk(username) : mb->saveToDisk(username); !st) {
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
      auto fresh = std::make_shared<Mailbox>(dataDir_, username);
      fresh->removeWriteLeftovers(username);  // not handed out yet: no fold of it runs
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
  std::lock_guard lock(mailbox->mu_);
  EmailList kept;
  kept.reserve(mailbox->emails_.size());
  int dropped = 0;
  for (auto& e : mailbox->emails_) {
    if (!e) {
      ++dropped;
      continue;
    }
    if (e->Subject.empty()) LOG("警告: 发现无主题邮件，ID={}", e->ID);
    if (!e->hasRawData() && e->bodyEmpty()) {
      LOG("警告: 发现空内容邮件，ID={}", e->ID);
      ++dropped;
      continue;
    }
    kept.push_back(e);
  }
  if (dropped > 0) {
    LOG("修复邮箱: 移除了 {} 封无效邮件", dropped);
    mailbox->forgetFileLocked();
    mailbox->emails_ = std::move(kept);
    mailbox->touchLocked();
    mailbox->emailsAbsent_ = false;
  }
  return static_cast<int>(mailbox->emails_.size());
}

}  // namespace pw::store
