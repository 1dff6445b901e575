/*
 * Copies a mailbox file into a backup directory as "<base>-<stamp>.json", then prunes that
 * directory to the newest kBackupsKept copies with the same base. createMailboxBackup streams the
 * file in 1 MiB pieces through writeFileAtomic and returns the new path, or an empty string after
 * logging a failure. manageBackups matches names with isBackupOf and orders them by modification
 * time.
 */
#include "store/backups.h"

#include <algorithm>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "store/mailbox_json.h"
#include "store/paths.h"

namespace pw::store {

namespace {

constexpr std::size_t kCopyChunk = std::size_t{1} << 20;

// "<base>-YYYYMMDD-HHMMSS.json", compared literally.
bool isBackupOf(std::string_view name, std::string_view base) {
  constexpr std::size_t kStamp = 15;
  constexpr std::string_view kExt = ".json";
  // Length first: the base, '-', a 15-character stamp and ".json"; for base "inbox" only a
  // 26-character name can match.
  if (name.size() != base.size() + 1 + kStamp + kExt.size()) return false;
  if (name.substr(0, base.size()) != base || name[base.size()] != '-') return false;
  std::string_view stamp = name.substr(base.size() + 1, kStamp);
  for (std::size_t i = 0; i < kStamp; ++i) {
    // Position 8 of the stamp is the '-' between date and time; every other position must be a
    // digit.
    bool ok = i == 8 ? stamp[i] == '-' : stamp[i] >= '0' && stamp[i] <= '9';
    if (!ok) return false;
  }
  return name.substr(base.size() + 1 + kStamp) == kExt;
}

}  // namespace

std::string backupBaseName(const std::string& mailboxPath) {
  // With no '/', npos + 1 wraps to 0 and the whole path is the name; only the last dot is cut, so
  // "a/x.tar.json" gives "x.tar".
  std::string name = mailboxPath.substr(mailboxPath.find_last_of('/') + 1);
  auto dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string createMailboxBackup(const std::string& mailboxPath, const std::string& backupDir) {
  return createMailboxBackup(mailboxPath, backupDir, Time::now());
}

std::string createMailboxBackup(const std::string& mailboxPath, const std::string& backupDir, const Time& now) {
  if (auto st = fs::mkdirs(backupDir); !st) {
    LOG("创建备份目录失败: {}", st.error());
    return {};
  }
  std::string base = backupBaseName(mailboxPath);
  std::string backupPath = fmt::format("{}/{}-{}.json", backupDir, base, fileTimestamp(now));
  auto source = fs::ReadOnlyFile::open(mailboxPath);
  if (!source) {
    LOG("读取源文件失败: {}", source.error());
    return {};
  }
  // Copied a piece at a time: a mailbox file of any size, in little memory.
  Status readFailed;
  auto copied = fs::writeFileAtomic(backupPath, [&](const fs::PieceWriter& write) -> Status {
    std::string buf(kCopyChunk, '\0');
    for (uint64_t offset = 0;;) {
      auto n = (*source)->readAt(offset, buf);
      if (!n) {
        readFailed = fail(n.error());
        return readFailed;
      }
      // A read of 0 bytes ends the copy, so an empty mailbox gives an empty backup.
      if (*n == 0) return {};
      const std::string_view piece(buf.data(), *n);
      if (auto st = write(std::span<const std::string_view>(&piece, 1)); !st) return st;
      offset += *n;
    }
  });
  // Checked before copied, so a read error is logged as a read error whatever copied holds.
  if (!readFailed) {
    LOG("读取源文件失败: {}", readFailed.error());
    return {};
  }
  if (!copied) {
    LOG("写入备份文件失败: {}", copied.error());
    return {};
  }
  // Pruning runs only after a successful copy, so the new backup is among those counted.
  manageBackups(backupDir, base, kBackupsKept);
  return backupPath;
}

void manageBackups(const std::string& backupDir, const std::string& mailboxBaseName, std::size_t keepCount) {
  auto names = fs::listDir(backupDir);
  if (!names) {
    LOG("查找备份文件失败: {}", names.error());
    return;
  }
  std::vector<std::string> backups;
  for (const auto& n : *names) {
    if (isBackupOf(n, mailboxBaseName)) backups.push_back(n);
  }
  if (backups.size() <= keepCount) return;
  struct Entry {
    std::string path;
    Time modTime;
  };
  std::vector<Entry> dated;
  for (const auto& n : backups) {
    std::string path = backupDir + "/" + n;
    auto t = fs::modTime(path);
    if (!t) {
      LOG("获取文件信息失败: {}", t.error());
      // A file whose time cannot be read is left out of dated, so it is never removed.
      continue;
    }
    dated.push_back({std::move(path), std::move(*t)});
  }
  // Newest first; equal times fall back to the name, whose stamp is the copy's time.
  std::sort(dated.begin(), dated.end(), [](const Entry& a, const Entry& b) {
    if (a.modTime != b.modTime) return a.modTime > b.modTime;
    return a.path > b.path;
  });
  for (std::size_t i = keepCount; i < dated.size(); ++i) {
    if (auto st = fs::removeFile(dated[i].path); !st) {
      LOG("删除旧备份文件失败: {}", st.error());
    } else {
      LOG("已删除旧备份文件: {}", dated[i].path);
    }
  }
}

}  // namespace pw::store
