// Mailbox::refreshFromFiles: the IMAP view's load of the mailbox file, with
// its choice between the current and the older file and its repair rules.
// Trusts nothing in the file beyond what the decoder checked: UIDs may be
// missing, repeated or huge, bodies empty.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "store/mailbox.h"

namespace pw::store {
namespace {

// The gap warning lists at most this many missing UIDs (a damaged file may
// claim a UID near 2^32).
constexpr std::size_t kMaxListedMissingUids = 1000;

constexpr const char* kPlaceholderBody =
    "此邮件内容无法正确显示。\r\n\r\n原始邮件大小: {} 字节\r\n格式: {}\r\n\r\n请联系管理员获取帮助。";

// "[3 4]": the UIDs from 1 to maxUID that no message carries, rising; cut
// after kMaxListedMissingUids values with a closing "...". Empty when none.
std::string missingUids(const EmailList& emails, uint32_t maxUID) {
  std::vector<uint32_t> uids;
  uids.reserve(emails.size());
  for (const auto& e : emails) uids.push_back(e->UID);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());

  std::string out;
  std::size_t listed = 0;
  bool cut = false;
  auto gap = [&](uint64_t from, uint64_t to) {  // [from, to)
    for (uint64_t u = from; u < to; ++u) {
      if (listed == kMaxListedMissingUids) {
        cut = true;
        return;
      }
      if (listed++ > 0) out.push_back(' ');
      fmt::format_to(std::back_inserter(out), "{}", u);
    }
  };
  uint64_t expect = 1;
  for (uint32_t u : uids) {
    if (u == 0) continue;
    if (u > maxUID || cut) break;
    gap(expect, u);
    expect = uint64_t{u} + 1;
  }
  if (!cut) gap(expect, uint64_t{maxUID} + 1);
  if (listed == 0) return {};
  return "[" + out + (cut ? " ...]" : "]");
}

// The file's modification time (the epoch when it cannot be read); none when
// the file does not exist.
std::optional<Time> modTimeIfExists(const std::string& path) {
  if (!fs::fileExists(path)) return std::nullopt;
  auto t = fs::modTime(path);
  return t ? *t : Time{};
}

enum class ViewFile { kCurrent, kOlder, kNone };

// The current file when it is strictly newer than the older one, else the
// older one; kNone when neither exists.
ViewFile chooseViewFile(const std::string& currentPath, const std::string& oldFormatPath) {
  const std::optional<Time> newTime = modTimeIfExists(currentPath);
  if (newTime) LOG("[IMAP] 找到新格式邮箱文件 {}, 修改时间: {}", currentPath, formatRFC3339(*newTime));
  const std::optional<Time> oldTime = modTimeIfExists(oldFormatPath);
  if (oldTime) LOG("[IMAP] 找到旧格式邮箱文件 {}, 修改时间: {}", oldFormatPath, formatRFC3339(*oldTime));
  if (newTime && oldTime) {
    if (*newTime > *oldTime) {
      LOG("[IMAP] 新格式文件更新，使用新格式");
      return ViewFile::kCurrent;
    }
    LOG("[IMAP] 旧格式文件更新，使用旧格式");
    return ViewFile::kOlder;
  }
  if (newTime) {
    LOG("[IMAP] 只存在新格式文件，使用新格式");
    return ViewFile::kCurrent;
  }
  if (oldTime) {
    LOG("[IMAP] 只存在旧格式文件，使用旧格式");
    return ViewFile::kOlder;
  }
  LOG("[IMAP] 找不到邮箱文件: {} 或 {}", currentPath, oldFormatPath);
  return ViewFile::kNone;
}

// Reads `path` into `mailbox` unless it is the current file as this process
// last wrote or read it; after a read, removes the raw files and temporary
// files that the file leaves without an owner. Needs the change guard held
// exclusively.
Status readUnlessUnchanged(Mailbox& mailbox, const std::string& path, bool current, const std::string& username) {
  if (current && mailbox.fileUnchanged(path)) {
    // The file is the one this process last wrote or read: the list in
    // memory already holds all of it and the journal, and reading it again
    // would only cost.
    LOG("[IMAP] 邮箱文件未变化，沿用内存中的数据: {}", path);
    return {};
  }
  LOG("[IMAP] 加载邮箱文件: {}", path);
  if (auto st = mailbox.loadFromFile(path, username); !st) {
    LOG("[IMAP] 加载邮箱文件失败: {}", st.error());
    return st;
  }
  // The change guard is held exclusively: a raw file without a message in
  // the list is an orphan, and a temporary file of the mailbox file that
  // no fold is writing is a leftover.
  mailbox.removeOrphanRawFiles(username);
  mailbox.removeWriteLeftovers(username);
  return {};
}

// Writes what was read from the older file under the current name. A failure
// is only logged: the older file still holds everything.
void convertToCurrentFormat(Mailbox& mailbox, const std::string& username, const std::string& currentPath) {
  LOG("[IMAP] 将旧格式转换为新格式");
  if (auto st = mailbox.saveToDisk(username); !st) {
    LOG("[IMAP] 保存为新格式失败: {}", st.error());
  } else {
    LOG("[IMAP] 已保存为新格式: {}", currentPath);
  }
}

// Numbers the messages 1, 2, ... in date order (messages of equal dates keep
// their order).
void renumberByDate(EmailList& emails) {
  std::stable_sort(emails.begin(), emails.end(),
                   [](const EmailPtr& a, const EmailPtr& b) { return a->Date < b->Date; });
  uint32_t uid = 0;
  for (const auto& e : emails) {
    ++uid;
    LOG("[IMAP] 修复邮件UID: {}, 旧UID={}, 新UID={}", e->Subject, e->UID, uid);
    e->UID = uid;
  }
}

// Raises `nextUID` above `maxUID` and 1; true when it changed.
bool raiseNextUid(uint32_t& nextUID, uint32_t maxUID) {
  if (nextUID > maxUID && nextUID > 1) return false;
  // maxUID + 1 would wrap at 2^32 - 1: the highest UID then stays the next
  // one (a later delivery repeats it, which the next load tolerates).
  const uint32_t next = maxUID == UINT32_MAX ? maxUID : maxUID + 1;
  LOG("[IMAP] 修正NextUID: 旧值={}, 新值={}", nextUID, next);
  nextUID = next;
  return true;
}

// Renumbers the messages by date when one has no UID or they cannot all
// differ, raises NextUID above the highest UID, and warns of gaps. True when
// a UID or NextUID changed.
bool repairUids(EmailList& emails, uint32_t& nextUID) {
  const uint32_t count = static_cast<uint32_t>(std::min<std::size_t>(emails.size(), UINT32_MAX));
  uint32_t maxUID = 0;
  bool zeroUID = false;
  for (const auto& e : emails) {
    maxUID = std::max(maxUID, e->UID);
    zeroUID = zeroUID || e->UID == 0;
  }
  bool fixed = false;
  if (zeroUID || maxUID < count) {
    LOG("[IMAP] 发现无效的UID分配，进行修复");
    renumberByDate(emails);
    maxUID = std::max(maxUID, count);
    fixed = true;
  }
  if (raiseNextUid(nextUID, maxUID)) fixed = true;
  if (!emails.empty()) {
    if (std::string missing = missingUids(emails, maxUID); !missing.empty()) {
      LOG("[IMAP] 警告: UID序列不连续，缺少: {}", missing);
    }
  }
  return fixed;
}

// Gives each message that had content but lost its body text a notice in
// its place; true when any got one.
bool fillLostBodies(EmailList& emails) {
  bool filled = false;
  for (auto& e : emails) {
    if (!e->bodyEmpty() || e->Size == 0) continue;
    LOG("[IMAP] 发现空正文但有大小的邮件: ID={}, 大小={}", e->ID, e->Size);
    // Content never changes in place (email.h): a changed copy replaces it.
    auto fixed = std::make_shared<Email>(*e);
    fixed->setBody(fmt::format(kPlaceholderBody, e->Size, e->ContentType));
    e = std::move(fixed);
    filled = true;
  }
  return filled;
}

// Saves the repaired mailbox. A failure is only logged: the next load
// repairs the same way.
void saveRepaired(Mailbox& mailbox, const std::string& username) {
  LOG("[IMAP] 邮箱数据已修复，准备保存到磁盘");
  if (auto st = mailbox.saveToDisk(username); !st) {
    LOG("[IMAP] 保存修复后的邮箱失败: {}", st.error());
  } else {
    const auto n = mailbox.counts();
    LOG("[IMAP] 成功保存修复后的邮箱: NextUID={}, 邮件数量={}", n.nextUID, n.emails);
  }
}

}  // namespace

Status Mailbox::refreshFromFiles(const std::string& username) {
  // Exclusive: no delivery sits between its raw write and its record, so a
  // raw file without a message in the list is an orphan; deliveries that
  // arrive meanwhile wait (the guard is fair, see fair_shared_mutex.h).
  std::unique_lock guard(changeGuard_);
  State before;
  {
    std::lock_guard lock(mu_);
    if (retired_) return fail(std::string(kRetiredError));
    setAddressLocked(username);
    before = State{emails_, emailsAbsent_, nextUID_};
  }
  Status st = loadForView(username);
  if (!st) {
    std::lock_guard lock(mu_);
    forgetFileLocked();
    emails_ = std::move(before.emails);
    touchLocked();
    emailsAbsent_ = before.emailsAbsent;
    nextUID_ = before.nextUID;
  }
  return st;
}

Status Mailbox::loadForView(const std::string& username) {
  const std::string currentPath = mailboxPath(dataDir_, username);
  const std::string oldFormatPath = oldMailboxPath(dataDir_, username);
  const ViewFile chosen = chooseViewFile(currentPath, oldFormatPath);
  if (chosen == ViewFile::kNone) {
    {
      // What the journal holds survives the loss of the file.
      std::lock_guard folding(foldMu_);
      std::lock_guard lock(mu_);
      EmailList list;
      bool absent = false;
      uint32_t next = 1;
      bool replayed = false;
      if (auto st = replayJournalLocked(username, list, absent, next, replayed); !st) return st;
      forgetFileLocked();
      emails_ = std::move(list);
      touchLocked();
      emailsAbsent_ = false;
      nextUID_ = next;
    }
    if (auto st = saveToDisk(username); !st) {
      LOG("[IMAP] 创建新邮箱文件失败: {}", st.error());
      return st;
    }
    LOG("[IMAP] 已创建新的空邮箱文件: {}", currentPath);
  }
  const bool useNewFormat = chosen != ViewFile::kOlder;
  const std::string& fileToLoad = useNewFormat ? currentPath : oldFormatPath;
  if (auto st = readUnlessUnchanged(*this, fileToLoad, useNewFormat, username); !st) return st;
  {
    const auto n = counts();
    LOG("[IMAP] 成功加载邮箱: {}, 邮件数量={}, NextUID={}", fileToLoad, n.emails, n.nextUID);
  }
  if (!useNewFormat) convertToCurrentFormat(*this, username, currentPath);

  bool repaired = false;
  {
    std::lock_guard lock(mu_);
    touchLocked();  // UIDs may be renumbered, records replaced
    const bool uidFixed = repairUids(emails_, nextUID_);
    const bool contentFixed = fillLostBodies(emails_);
    repaired = uidFixed || contentFixed;
  }
  if (repaired) saveRepaired(*this, username);

  const auto n = counts();
  LOG("[IMAP] 成功加载邮箱: 用户={}, 邮件数量={}, 下一个UID={}", username, n.emails, n.nextUID);
  return {};
}

}  // namespace pw::store
