#include "store/mailbox.h"

#include <sys/stat.h>

#include <unordered_map>

#include "base/fs.h"
#include "base/log.h"
#include "base/uuid.h"
#include "store/mailbox_json.h"
#include "store/raw_files.h"

namespace pw::store {

namespace {

// A reload replaces the list by what the file holds. A record whose content
// is unchanged stays the same object (lists handed out earlier keep pointing
// at the live record, its encoded JSON and raw message stay); only its marks
// are taken from the file.
void keepUnchangedRecords(const EmailList& current, EmailList& loaded) {
  std::unordered_map<std::string_view, const EmailPtr*> byID;
  byID.reserve(current.size());
  for (const auto& e : current) {
    if (e) byID.emplace(e->ID, &e);
  }
  for (auto& e : loaded) {
    auto it = byID.find(e->ID);
    if (it == byID.end()) continue;
    const EmailPtr& live = *it->second;
    byID.erase(it);  // a record is used once, even if the file repeats an ID
    if (!live->sameContent(*e)) continue;
    live->UID = e->UID;
    live->Read = e->Read;
    live->Deleted = e->Deleted;
    live->Flags = std::move(e->Flags);
    e = live;
  }
}

}  // namespace

struct Mailbox::Snapshot {
  uint64_t seq = 0;
  uint64_t loadGen = 0;
  std::string path;
  std::vector<SnapshotEntry> entries;
  bool emailsAbsent = false;
  uint32_t nextUID = 1;
};

Mailbox::Mailbox(std::string dataDir) : dataDir_(std::move(dataDir)) {}

void Mailbox::AddEmail(EmailPtr email) {
  if (!email) return;
  std::lock_guard lock(mu);
  if (email->ID.empty()) email->ID = newUUIDv4();
  if (email->UID == 0) email->UID = NextUID++;
  if (email->MessageID.empty()) email->MessageID = fmt::format("<{}@{}>", email->ID, kMessageIdHost);
  Emails.push_back(std::move(email));
  emailsAbsent = false;
}

EmailList Mailbox::GetEmails() {
  std::lock_guard lock(mu);
  return getEmailsLocked();
}

EmailList Mailbox::getEmailsLocked() const {
  EmailList out;
  out.reserve(Emails.size());
  for (const auto& e : Emails) {
    if (e && !e->Deleted) out.push_back(e);
  }
  return out;
}

bool Mailbox::MarkAsRead(const std::string& id) {
  std::lock_guard lock(mu);
  for (const auto& e : Emails) {
    if (e && e->ID == id && !e->Deleted) {
      e->Read = true;
      return true;
    }
  }
  return false;
}

Mailbox::Counts Mailbox::counts() {
  std::lock_guard lock(mu);
  return Counts{Emails.size(), NextUID};
}

bool Mailbox::DeleteEmail(uint32_t index) {
  std::lock_guard lock(mu);
  if (index == 0 || index > Emails.size() || !Emails[index - 1]) return false;
  Emails[index - 1]->Deleted = true;
  return true;
}

int Mailbox::removeDeletedLocked(EmailList* removed) {
  EmailList kept;
  kept.reserve(Emails.size());
  for (auto& e : Emails) {
    if (!e || !e->Deleted) {
      kept.push_back(std::move(e));
    } else if (removed) {
      removed->push_back(e);
    }
  }
  int count = static_cast<int>(Emails.size() - kept.size());
  if (count > 0) forgetFileLocked();
  Emails = std::move(kept);
  if (Emails.empty()) emailsAbsent = true;
  return count;
}

int Mailbox::ExpungeDeletedEmails(const std::string& username) {
  std::unique_lock lock(mu);
  LOG("准备从邮箱中移除已删除邮件: 用户={}", username);
  EmailList kept;
  EmailList dropped;
  kept.reserve(Emails.size());
  for (const auto& e : Emails) {
    if (!e || !e->Deleted) {
      kept.push_back(e);
    } else {
      dropped.push_back(e);
    }
  }
  int removed = static_cast<int>(Emails.size() - kept.size());
  if (removed == 0) {
    LOG("没有邮件需要从邮箱中移除: 用户={}", username);
    return 0;
  }
  forgetFileLocked();
  Emails = std::move(kept);
  emailsAbsent = false;
  std::size_t remaining = Emails.size();
  LOG("从邮箱中移除了 {} 封已删除的邮件: 用户={}", removed, username);
  if (username.empty()) {
    LOG("保存清理后的邮箱失败: {}", "用户名不能为空");
    return removed;
  }
  // The snapshot is taken under mu; the write needs no lock, so others may go
  // on while it is made.
  auto snapshot = snapshotLocked(mailboxPath(dataDir_, username));
  lock.unlock();
  if (auto st = commitSave(username, std::move(snapshot)); !st) {
    LOG("保存清理后的邮箱失败: {}", st.error());
  } else {
    LOG("邮箱已更新: 用户={}, 剩余邮件={}", username, remaining);
    removeRawFiles(dropped);  // only now is no saved message left without them
  }
  return removed;
}

std::shared_ptr<Mailbox::Snapshot> Mailbox::snapshotLocked(const std::string& path) {
  auto s = std::make_shared<Snapshot>();
  s->seq = ++saveSeq_;
  s->loadGen = loadGen_;
  s->path = path;
  s->emailsAbsent = emailsAbsent;
  s->nextUID = NextUID;
  s->entries.reserve(Emails.size());
  for (const auto& e : Emails) {
    if (!e) {
      s->entries.push_back({});
      continue;
    }
    s->entries.push_back(SnapshotEntry{e->encodedContent(), MessageMarks{e->UID, e->Read, e->Deleted, e->Flags}});
  }
  return s;
}

Status Mailbox::commitSave(const std::string& username, std::shared_ptr<Snapshot> snapshot) {
  LOG("[邮箱] 开始保存邮箱到磁盘: 用户={}, 邮件数量={}", username, snapshot->entries.size());
  if (auto st = fs::mkdirs(dataDir_); !st) {
    LOG("[邮箱] 创建maildata目录失败: {}", st.error());
    return st;
  }
  LOG("[邮箱] 保存邮箱到文件: {}", snapshot->path);
  uint64_t seq = snapshot->seq;
  auto result = commits_.commit(seq, [this, snap = std::move(snapshot)]() -> Result<uint64_t> {
    // A gathered write straight from the cached content: no copy of the file.
    std::vector<std::string_view> parts;
    std::string scratch;
    gatherMailbox(parts, scratch, snap->entries, snap->emailsAbsent, snap->nextUID);
    uint64_t size = 0;
    for (auto p : parts) size += p.size();
    if (auto st = fs::writeFileAtomic(snap->path, parts); !st) return fail(std::move(st).error());
    noteSaved(snap->path, snap->loadGen);
    return size;
  });
  if (!result) {
    LOG("[邮箱] 写入邮箱文件失败: {}", result.error());
    return fail(std::move(result).error());
  }
  LOG("[邮箱] 成功保存邮箱到磁盘: 用户={}, 文件大小={}字节", username, *result);
  return {};
}

Status Mailbox::saveToDisk(const std::string& username) {
  if (username.empty()) return fail("用户名不能为空");
  std::shared_ptr<Snapshot> snapshot;
  {
    std::lock_guard lock(mu);
    snapshot = snapshotLocked(mailboxPath(dataDir_, username));
  }
  return commitSave(username, std::move(snapshot));
}

Status Mailbox::saveToDiskLocked(const std::string& username) {
  if (username.empty()) return fail("用户名不能为空");
  return commitSave(username, snapshotLocked(mailboxPath(dataDir_, username)));
}

Status Mailbox::loadFromDisk(const std::string& username) { return loadFromDisk(username, nullptr); }

Status Mailbox::loadFromDisk(const std::string& username, std::string* pathRead) {
  if (username.empty()) return fail("用户名不能为空");
  LOG("[邮箱] 开始从磁盘加载邮箱: 用户={}", username);
  if (auto st = fs::mkdirs(dataDir_); !st) {
    LOG("[邮箱] 创建maildata目录失败: {}", st.error());
    return st;
  }
  std::string path = mailboxPath(dataDir_, username);
  LOG("[邮箱] 尝试加载新格式邮箱文件: {}", path);
  if (!fs::fileExists(path)) {
    std::string old = oldMailboxPath(dataDir_, username);
    LOG("[邮箱] 新格式文件不存在，尝试旧格式: {}", old);
    if (!fs::fileExists(old)) {
      LOG("[邮箱] 邮箱文件不存在，初始化新邮箱: {}", username);
      {
        std::lock_guard lock(mu);
        Emails.clear();
        emailsAbsent = false;
        NextUID = 1;
      }
      return saveToDisk(username);
    }
    path = std::move(old);
  }
  if (pathRead) *pathRead = path;
  const auto before = stampOf(path);
  auto bytes = fs::readFile(path, kMaxMailboxFileBytes, kDecodePadding);
  if (!bytes) {
    LOG("[邮箱] 读取邮箱文件失败: {}", bytes.error());
    return fail(std::move(bytes).error());
  }
  auto decoded = decodeMailbox(*bytes);
  if (!decoded) {
    LOG("[邮箱] 解析邮箱JSON数据失败: {}", decoded.error());
    return fail(std::move(decoded).error());
  }
  attachRawFiles(username, decoded->emails);
  const auto after = stampOf(path);
  std::size_t count;
  uint32_t nextUID;
  {
    std::lock_guard lock(mu);
    noteLoadedLocked(before, after);
    Emails = std::move(decoded->emails);
    emailsAbsent = decoded->emailsAbsent;
    NextUID = decoded->nextUID == 0 ? 1 : decoded->nextUID;
    count = Emails.size();
    nextUID = NextUID;
  }
  LOG("[邮箱] 成功从磁盘加载邮箱: 用户={}, 邮件数量={}, 下一个UID={}", username, count, nextUID);
  return {};
}

Status Mailbox::loadFromFile(const std::string& filePath) { return loadFromFile(filePath, std::string()); }

Status Mailbox::loadFromFile(const std::string& filePath, const std::string& username) {
  LOG("尝试从文件加载邮箱: {}", filePath);
  if (!fs::fileExists(filePath)) return failf("邮箱文件不存在: {}", filePath);
  const auto before = stampOf(filePath);
  auto bytes = fs::readFile(filePath, kMaxMailboxFileBytes, kDecodePadding);
  if (!bytes) return failf("读取邮箱文件失败: {}", bytes.error());
  // Decoding needs no lock: the result is private until it replaces the list.
  auto decoded = decodeMailbox(*bytes);
  if (!decoded) return failf("解析邮箱JSON数据失败: {}", decoded.error());
  EmailList valid;
  valid.reserve(decoded->emails.size());
  for (auto& e : decoded->emails) {
    if (e) valid.push_back(std::move(e));
  }
  if (!decoded->emails.empty() && valid.empty()) return fail("加载的邮箱没有有效邮件");
  if (!username.empty()) attachRawFiles(username, valid);
  std::size_t validCount = valid.size();
  const auto after = stampOf(filePath);
  {
    std::lock_guard lock(mu);
    noteLoadedLocked(before, after);
    if (!Emails.empty() && !valid.empty()) keepUnchangedRecords(Emails, valid);
    Emails = std::move(valid);
    emailsAbsent = decoded->emailsAbsent;
    NextUID = decoded->nextUID == 0 ? 1 : decoded->nextUID;
  }
  LOG("成功从文件加载邮箱，有效邮件数量: {}", validCount);
  return {};
}

void Mailbox::attachRawFiles(const std::string& username, EmailList& list) const {
  const std::string dir = rawDir(dataDir_, username);
  auto listing = listRawFiles(dir);
  if (!listing) {
    LOG("[邮箱] 读取原始邮件目录失败: {}", listing.error());
    return;
  }
  if (listing->ids.empty()) return;
  for (auto& e : list) {
    if (e && listing->ids.count(e->ID) > 0) e->setRawFile(rawPath(dataDir_, username, e->ID));
  }
}

Result<std::string> Mailbox::storeRawMessage(const std::string& username, const std::string& id,
                                             std::string_view bytes, const std::string& linkFrom) {
  std::string path = rawPath(dataDir_, username, id);
  if (username.empty() || path.empty()) return failf("无法保存原始邮件: 无效的邮件ID {}", id);
  if (!linkFrom.empty()) {
    if (linkRawFile(linkFrom, path)) return path;
    // Another file system, or the other copy is gone already: write our own.
  }
  if (auto st = writeRawFile(path, bytes); !st) return fail(std::move(st).error());
  return path;
}

void Mailbox::removeRawFiles(const EmailList& removed) {
  for (const auto& e : removed) {
    if (!e || e->rawFile().empty()) continue;
    if (auto st = removeRawFile(e->rawFile()); !st) LOG("[邮箱] 删除原始邮件文件失败: {}", st.error());
  }
}

void Mailbox::removeOrphanRawFiles(const std::string& username) {
  if (username.empty()) return;
  const std::string dir = rawDir(dataDir_, username);
  auto listing = listRawFiles(dir);
  if (!listing) {
    LOG("[邮箱] 读取原始邮件目录失败: {}", listing.error());
    return;
  }
  std::vector<std::string> orphans = std::move(listing->leftovers);
  {
    std::lock_guard lock(mu);
    for (const auto& e : Emails) {
      if (e) listing->ids.erase(e->ID);
    }
  }
  for (const std::string& id : listing->ids) orphans.push_back(id + std::string(kRawFileSuffix));
  for (const std::string& name : orphans) {
    std::string path = dir + "/" + name;
    if (auto st = removeRawFile(path); !st) {
      LOG("[邮箱] 删除原始邮件文件失败: {}", st.error());
    } else {
      LOG("[邮箱] 已删除不属于任何邮件的原始邮件文件: {}", path);
    }
  }
}

Mailbox::State Mailbox::stateLocked() const { return State{Emails, emailsAbsent, NextUID}; }

void Mailbox::restoreLocked(State state) {
  forgetFileLocked();
  Emails = std::move(state.emails);
  emailsAbsent = state.emailsAbsent;
  NextUID = state.nextUID;
}

std::optional<Mailbox::FileStamp> Mailbox::stampOf(const std::string& path) {
  auto version = fs::fileVersion(path);
  if (!version) return std::nullopt;
  return FileStamp{path, *version};
}

void Mailbox::noteLoadedLocked(const std::optional<FileStamp>& before, const std::optional<FileStamp>& after) {
  const uint64_t gen = ++loadGen_;
  std::lock_guard lock(stampMu_);
  stampGen_ = gen;
  if (before && after && *before == *after) {
    stamp_ = before;
  } else {
    stamp_.reset();
  }
}

void Mailbox::noteSaved(const std::string& path, uint64_t gen) {
  auto written = stampOf(path);
  std::lock_guard lock(stampMu_);
  // A load that replaced the list after the snapshot was taken may have
  // dropped what this write holds: the list then matches no known file.
  if (gen == stampGen_ && written) {
    stamp_ = std::move(written);
  } else {
    stamp_.reset();
  }
}

void Mailbox::forgetFileLocked() { noteLoadedLocked(std::nullopt, std::nullopt); }

bool Mailbox::fileUnchanged(const std::string& path) const {
  auto now = stampOf(path);
  std::lock_guard lock(stampMu_);
  return now && stamp_ && *now == *stamp_;
}

}  // namespace pw::store
