// Registry: a user's folders (registry.h, "folders").
//
// A folder exists while its mailbox file exists: making that file is the
// record of a CREATE (after the state file holds the folder's UIDVALIDITY),
// removing it the record of a DELETE, renaming it the record of a RENAME.
// What a change cut short leaves behind (a journal or raw folder without a
// mailbox file) is removed when the user's folders are next loaded.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "store/folder_names.h"
#include "store/journal.h"
#include "store/raw_files.h"
#include "store/registry.h"

namespace pw::store {

struct Registry::UserFolders {
  std::mutex changeMu;  // one structural change at a time; held across its disk work
  std::mutex mu;        // the fields below; never held across disk work
  bool loaded = false;
  FolderState state;
  std::set<std::string> existing;  // the folders whose mailbox file exists
};

namespace {

uint32_t nowSeconds() { return static_cast<uint32_t>(std::time(nullptr)); }

// The stem of `name` when it ends with `suffix`.
std::optional<std::string> stemWith(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  return std::string(name.substr(0, name.size() - suffix.size()));
}

Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return failf("remove {}: {}", path, ec.message());
  return {};
}

// The levels above `name` ("a", "a/b" for "a/b/c"), highest first.
std::vector<std::string> levelsAbove(std::string_view name) {
  std::vector<std::string> out;
  for (std::size_t i = name.find(kFolderDelimiter); i != std::string_view::npos;
       i = name.find(kFolderDelimiter, i + 1)) {
    out.emplace_back(name.substr(0, i));
  }
  return out;
}

// True when a folder of `existing` lies below `name`.
bool hasFolderBelow(const std::set<std::string>& existing, const std::string& name) {
  const std::string below = name + kFolderDelimiter;
  auto next = existing.lower_bound(below);
  return next != existing.end() && next->starts_with(below);
}

std::string withoutTrailingDelimiter(std::string name) {
  if (name.size() > 1 && name.back() == kFolderDelimiter) name.pop_back();
  return name;
}

}  // namespace

std::string Registry::mailboxKey(const std::string& address, const std::string& folder) {
  if (folder == kInboxName) return address;
  return fmt::format("{}{}/{}", address, kFolderDirSuffix, folderStem(folder));
}

std::string Registry::folderDirOf(const std::string& address) const {
  return fmt::format("{}/{}{}", dataDir_, address, kFolderDirSuffix);
}

std::string Registry::backupDirOf(const std::string& key) const {
  const std::size_t slash = key.rfind('/');
  if (slash == std::string::npos) return backupDir(dataDir_);
  // A folder's backups stay with the user's folders: stems repeat across users.
  return fmt::format("{}/{}/{}", dataDir_, key.substr(0, slash), kBackupSubdir);
}

Result<std::shared_ptr<Registry::UserFolders>> Registry::userFolders(const std::string& address) {
  if (!isSafeAddress(address)) return failf("无效的邮箱格式: {}", address);
  std::shared_ptr<UserFolders> uf;
  {
    std::lock_guard lock(mu_);
    auto& slot = users_[address];
    if (!slot) slot = std::make_shared<UserFolders>();
    uf = slot;
  }
  {
    std::lock_guard lock(uf->mu);
    if (uf->loaded) return uf;
  }
  std::lock_guard change(uf->changeMu);
  {
    std::lock_guard lock(uf->mu);
    if (uf->loaded) return uf;
  }
  if (auto st = loadUserFolders(address, *uf); !st) return fail(std::move(st).error());
  return uf;
}

Status Registry::loadUserFolders(const std::string& address, UserFolders& uf) {
  const std::string dir = folderDirOf(address);
  if (auto st = fs::mkdirs(dir); !st) return st;
  auto names = fs::listDir(dir);
  if (!names) return fail(std::move(names).error());
  std::set<std::string> stems;
  std::set<std::string> existing;
  for (const std::string& n : *names) {
    auto stem = stemWith(n, kMailboxSuffix);
    if (!stem) continue;
    auto name = folderNameOfStem(*stem);
    if (!name) continue;  // not a name this store makes: left alone
    stems.insert(*stem);
    if (existing.size() < kMaxFoldersPerUser) existing.insert(std::move(*name));
  }
  // What a delete or rename cut short left: a journal or raw folder whose
  // mailbox file is gone (the record of that change) belongs to no folder.
  for (const std::string& n : *names) {
    auto stem = stemWith(n, kJournalSuffix);
    if (!stem) stem = stemWith(n, kRawDirSuffix);
    if (!stem || stems.count(*stem) > 0 || !folderNameOfStem(*stem)) continue;
    LOG("[邮箱] 删除已删除邮箱文件夹的残留文件: {}/{}", dir, n);
    if (auto st = removeTree(fmt::format("{}/{}", dir, n)); !st) LOG("[邮箱] 警告: {}", st.error());
  }

  auto read = readFolderState(dir);
  if (!read) LOG("[邮箱] 警告: 读取邮箱文件夹状态失败, UIDVALIDITY 将重新分配: {}", read.error());
  const bool firstUse = read && !read->has_value();
  FolderState state = read && read->has_value() ? std::move(**read) : FolderState{};
  bool dirty = !read || firstUse;
  for (auto it = state.uidValidity.begin(); it != state.uidValidity.end();) {
    if (existing.count(it->first) == 0) {
      it = state.uidValidity.erase(it);
      dirty = true;
    } else {
      ++it;
    }
  }
  for (const std::string& name : existing) {
    if (state.uidValidity.count(name) == 0) {
      state.uidValidity[name] = state.takeUidValidity(nowSeconds());
      dirty = true;
    }
  }
  std::vector<std::string> standard;
  if (firstUse) {
    state.subscribed.emplace(kInboxName);
    for (const StandardFolder& f : kStandardFolders) {
      const std::string name(f.name);
      state.subscribed.insert(name);
      if (existing.count(name) > 0) continue;
      state.uidValidity[name] = state.takeUidValidity(nowSeconds());
      standard.push_back(name);
    }
  }
  if (dirty) {
    if (auto st = writeFolderState(dir, state); !st) return st;
  }
  for (const std::string& name : standard) {
    const std::string key = mailboxKey(address, name);
    if (!obtain(key) || !fs::fileExists(mailboxPath(dataDir_, key))) {
      LOG("[邮箱] 错误: 无法创建标准邮箱文件夹: {} {}", address, name);
      continue;
    }
    existing.insert(name);
  }
  std::lock_guard lock(uf.mu);
  uf.state = std::move(state);
  uf.existing = std::move(existing);
  uf.loaded = true;
  return {};
}

std::size_t Registry::recoverFolderJournals(const std::string& address) {
  auto uf = userFolders(address);
  if (!uf) {
    LOG("[邮箱] 错误: 无法加载邮箱文件夹: {}: {}", address, uf.error());
    return 0;
  }
  std::vector<std::string> names;
  {
    std::lock_guard lock((*uf)->mu);
    names.assign((*uf)->existing.begin(), (*uf)->existing.end());
  }
  std::size_t recovered = 0;
  for (const std::string& name : names) {
    const std::string key = mailboxKey(address, name);
    auto size = fs::fileSize(journalPath(dataDir_, key));
    if (!size || *size == 0) continue;
    LOG("[邮箱] 发现未合并的邮箱日志，正在恢复: {}", key);
    if (getFolder(address, name)) ++recovered;
  }
  return recovered;
}

Result<std::vector<Registry::FolderEntry>> Registry::listFolders(const std::string& address) {
  auto uf = userFolders(address);
  if (!uf) return fail(std::move(uf).error());
  std::lock_guard lock((*uf)->mu);
  const UserFolders& u = **uf;
  std::vector<FolderEntry> out;
  out.reserve(u.existing.size() + 1);
  out.push_back(FolderEntry{std::string(kInboxName), 1, {}, true, false});
  for (const std::string& name : u.existing) {
    FolderEntry e;
    e.name = name;
    auto v = u.state.uidValidity.find(name);
    e.uidValidity = v == u.state.uidValidity.end() ? 1 : v->second;
    e.specialUse = specialUseOf(name);
    e.subscribed = u.state.subscribed.count(name) > 0;
    e.hasChildren = hasFolderBelow(u.existing, name);
    out.push_back(std::move(e));
  }
  return out;
}

Result<MailboxPtr> Registry::getFolder(const std::string& address, const std::string& name) {
  if (name == kInboxName) {
    MailboxPtr mb = getOrCreateMailbox(address);
    if (!mb) return fail("邮箱不存在");
    return mb;
  }
  if (folderNameProblem(name)) return failf("没有这个邮箱: {}", name);
  const std::string key = mailboxKey(address, name);
  if (MailboxPtr mb = find(key); mb && !mb->retired()) return mb;
  auto uf = userFolders(address);
  if (!uf) return fail(std::move(uf).error());
  // Loaded under the change lock, so that no delete or rename removes the
  // files while they are read (and no load makes them again afterwards).
  std::lock_guard change((*uf)->changeMu);
  {
    std::lock_guard lock((*uf)->mu);
    if ((*uf)->existing.count(name) == 0) return failf("没有这个邮箱: {}", name);
  }
  MailboxPtr mb = obtain(key);
  if (!mb) return fail("邮箱不存在");
  return mb;
}

Status Registry::createFolder(const std::string& address, const std::string& rawName) {
  const std::string name = withoutTrailingDelimiter(rawName);
  if (equalFold(name, kInboxName)) return failf("邮箱已存在: {}", name);
  if (auto st = checkFolderName(name); !st) return st;
  auto uf = userFolders(address);
  if (!uf) return fail(std::move(uf).error());
  std::lock_guard change((*uf)->changeMu);
  {
    std::lock_guard lock((*uf)->mu);
    if ((*uf)->existing.count(name) > 0) return failf("邮箱已存在: {}", name);
  }
  for (const std::string& level : levelsAbove(name)) {
    if (auto st = createFolderLocked(address, **uf, level); !st) return st;
  }
  return createFolderLocked(address, **uf, name);
}

Status Registry::createFolderLocked(const std::string& address, UserFolders& uf, const std::string& name) {
  FolderState next;
  {
    std::lock_guard lock(uf.mu);
    if (uf.existing.count(name) > 0) return {};
    if (uf.existing.size() >= kMaxFoldersPerUser) return failf("邮箱数量已达上限: {}", kMaxFoldersPerUser);
    next = uf.state;
  }
  next.uidValidity[name] = next.takeUidValidity(nowSeconds());
  // The UIDVALIDITY is durable before the folder exists.
  if (auto st = saveState(address, uf, std::move(next)); !st) return st;
  const std::string key = mailboxKey(address, name);
  MailboxPtr mb = obtain(key);
  if (!mb || !fs::fileExists(mailboxPath(dataDir_, key))) {
    if (mb) (void)retireSlot(key, false);
    return failf("无法创建邮箱: {}", name);
  }
  LOG("[邮箱] 已创建邮箱文件夹: 用户={}, 文件夹={}", address, name);
  std::lock_guard lock(uf.mu);
  uf.existing.insert(name);
  return {};
}

Status Registry::saveState(const std::string& address, UserFolders& uf, FolderState next) {
  if (auto st = writeFolderState(folderDirOf(address), next); !st) {
    return failf("无法保存邮箱文件夹状态: {}", st.error());
  }
  std::lock_guard lock(uf.mu);
  uf.state = std::move(next);
  return {};
}

Status Registry::retireSlot(const std::string& key, bool save) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return {};
    slot = it->second;
  }
  if (MailboxPtr mb = await(slot)) {
    if (auto st = mb->retire(key, save); !st) return st;
  }
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it != slots_.end() && it->second == slot) slots_.erase(it);
  return {};
}

void Registry::removeFolderFiles(const std::string& dir, const std::string& stem) {
  for (const std::string& path :
       {fmt::format("{}/{}{}", dir, stem, kJournalSuffix), fmt::format("{}/{}{}", dir, stem, kRawDirSuffix)}) {
    if (auto st = removeTree(path); !st) LOG("[邮箱] 警告: {}", st.error());
  }
}

Status Registry::deleteFolder(const std::string& address, const std::string& rawName) {
  const std::string name = withoutTrailingDelimiter(rawName);
  if (equalFold(name, kInboxName)) return fail("不能删除收件箱");
  if (folderNameProblem(name)) return failf("没有这个邮箱: {}", name);
  auto uf = userFolders(address);
  if (!uf) return fail(std::move(uf).error());
  UserFolders& u = **uf;
  std::lock_guard change(u.changeMu);
  FolderState next;
  {
    std::lock_guard lock(u.mu);
    if (u.existing.count(name) == 0) return failf("没有这个邮箱: {}", name);
    if (hasFolderBelow(u.existing, name)) return failf("邮箱含有子邮箱，不能删除: {}", name);
    next = u.state;
  }
  const std::string key = mailboxKey(address, name);
  if (auto st = retireSlot(key, false); !st) return st;
  // The record: without its mailbox file the folder is gone.
  const std::string file = mailboxPath(dataDir_, key);
  if (auto st = fs::removeFile(file); !st) return st;
  if (auto st = fs::syncDirOf(file); !st) return st;
  {
    std::lock_guard lock(u.mu);
    u.existing.erase(name);
  }
  next.uidValidity.erase(name);
  next.subscribed.erase(name);
  // The folder is gone already: a state file that still names it only
  // keeps a UIDVALIDITY that is never handed out again.
  if (auto st = saveState(address, u, std::move(next)); !st) LOG("[邮箱] 警告: {}", st.error());
  removeFolderFiles(folderDirOf(address), folderStem(name));
  LOG("[邮箱] 已删除邮箱文件夹: 用户={}, 文件夹={}", address, name);
  return {};
}

Status Registry::moveFolderFiles(const std::string& address, const std::string& from, const std::string& to) {
  const std::string fromKey = mailboxKey(address, from);
  const std::string toKey = mailboxKey(address, to);
  const std::string fromRaw = rawDir(dataDir_, fromKey);
  const std::string toRaw = rawDir(dataDir_, toKey);
  // The raw files get their second names first: until the mailbox file is
  // renamed they belong to no folder, and a crash leaves them to be removed.
  auto listing = listRawFiles(fromRaw);
  if (!listing) return fail(std::move(listing).error());
  for (const std::string& id : listing->ids) {
    const std::string file = id + std::string(kRawFileSuffix);
    if (auto st = linkRawFile(fromRaw + "/" + file, toRaw + "/" + file); !st) {
      (void)removeTree(toRaw);
      return st;
    }
  }
  // The retired mailbox's file holds all that its journal held.
  (void)removeTree(journalPath(dataDir_, fromKey));
  // The record.
  if (auto st = fs::renameNoReplace(mailboxPath(dataDir_, fromKey), mailboxPath(dataDir_, toKey)); !st) {
    (void)removeTree(toRaw);
    return st;
  }
  if (auto st = removeTree(fromRaw); !st) LOG("[邮箱] 警告: {}", st.error());
  return {};
}

Status Registry::renameFolder(const std::string& address, const std::string& rawFrom, const std::string& rawTo) {
  const std::string from = withoutTrailingDelimiter(rawFrom);
  const std::string to = withoutTrailingDelimiter(rawTo);
  if (equalFold(from, kInboxName)) return fail("不能重命名收件箱");
  if (equalFold(to, kInboxName)) return failf("邮箱已存在: {}", to);
  if (folderNameProblem(from)) return failf("没有这个邮箱: {}", from);
  if (auto st = checkFolderName(to); !st) return st;
  if (from == to || isBelow(to, from)) return failf("邮箱名无效: {}", to);
  auto uf = userFolders(address);
  if (!uf) return fail(std::move(uf).error());
  UserFolders& u = **uf;
  std::lock_guard change(u.changeMu);
  // The folder and every folder below it, with their new names.
  std::vector<std::pair<std::string, std::string>> moves;
  {
    std::lock_guard lock(u.mu);
    if (u.existing.count(from) == 0) return failf("没有这个邮箱: {}", from);
    for (const std::string& name : u.existing) {
      if (name != from && !isBelow(name, from)) continue;
      std::string target = to + name.substr(from.size());
      if (u.existing.count(target) > 0) return failf("邮箱已存在: {}", target);
      if (auto st = checkFolderName(target); !st) return st;
      moves.emplace_back(name, std::move(target));
    }
  }
  for (const std::string& level : levelsAbove(to)) {
    if (auto st = createFolderLocked(address, u, level); !st) return st;
  }
  for (const auto& [oldName, newName] : moves) {
    // Loaded (its journal replayed) and retired with a save, so that its
    // mailbox file holds everything and the journal can go.
    const std::string oldKey = mailboxKey(address, oldName);
    if (!obtain(oldKey)) return failf("邮箱不存在: {}", oldName);
    if (auto st = retireSlot(oldKey, true); !st) return st;
    if (auto st = moveFolderFiles(address, oldName, newName); !st) return st;
    FolderState next;
    {
      std::lock_guard lock(u.mu);
      u.existing.erase(oldName);
      u.existing.insert(newName);
      next = u.state;
    }
    // The folder keeps its UIDVALIDITY and its subscription under the new name.
    if (auto v = next.uidValidity.find(oldName); v != next.uidValidity.end()) {
      next.uidValidity[newName] = v->second;
      next.uidValidity.erase(oldName);
    }
    if (next.subscribed.erase(oldName) > 0) next.subscribed.insert(newName);
    // Without it the folder gets a new UIDVALIDITY at the next load.
    if (auto st = saveState(address, u, std::move(next)); !st) LOG("[邮箱] 警告: {}", st.error());
  }
  LOG("[邮箱] 已重命名邮箱文件夹: 用户={}, {} -> {}", address, from, to);
  return {};
}

Status Registry::setSubscribed(const std::string& address, const std::string& name, bool subscribed) {
  auto uf = userFolders(address);
  if (!uf) return fail(std::move(uf).error());
  UserFolders& u = **uf;
  std::lock_guard change(u.changeMu);
  FolderState next;
  {
    std::lock_guard lock(u.mu);
    if (name != kInboxName && u.existing.count(name) == 0) return failf("没有这个邮箱: {}", name);
    if ((u.state.subscribed.count(name) > 0) == subscribed) return {};
    next = u.state;
  }
  if (subscribed) {
    next.subscribed.insert(name);
  } else {
    next.subscribed.erase(name);
  }
  return saveState(address, u, std::move(next));
}

Result<uint32_t> Registry::uidValidity(const std::string& address, const std::string& name) {
  if (name == kInboxName) return 1;
  auto uf = userFolders(address);
  if (!uf) return fail(std::move(uf).error());
  std::lock_guard lock((*uf)->mu);
  auto it = (*uf)->state.uidValidity.find(name);
  if (it == (*uf)->state.uidValidity.end() || (*uf)->existing.count(name) == 0) {
    return failf("没有这个邮箱: {}", name);
  }
  return it->second;
}

}  // namespace pw::store
