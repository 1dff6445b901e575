/*
 * Keeps each address's raw message files in a folder of their own, named by a checked id plus a
 * fixed suffix, and writes, hard-links, removes and lists them. A folder is made on first use and
 * its parent synced; a link can sync its folder too and is undone if that sync fails. Listing
 * collects finished ids and the names left by writes that never completed.
 */
#include "store/raw_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.h"

namespace pw::store {

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// "<op> <path>: <reason>", the reason in lower case, as base/fs.h writes errors.
Error sysError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // strerror text starts with a capital; only that first letter is lowered, so "No such file or
  // directory" becomes "no such file or directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", dir, errno));
  int rc = ::fsync(fd);
  // errno is read before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(sysError("sync", dir, err));
  return {};
}

// Makes the folder of a raw file when it is missing; a new folder's entry in
// its parent is flushed too, or the files in it could vanish with it.
Status ensureDir(const std::string& dir) {
  // An existing folder is left alone; after mkdirs only the folder's direct parent is synced.
  if (fs::fileExists(dir)) return {};
  if (auto st = fs::mkdirs(dir); !st) return st;
  return syncDir(dirOf(dir));
}

}  // namespace

bool isSafeRawId(std::string_view id) {
  if (id.empty() || id.size() > kMaxRawIdBytes) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string rawDir(std::string_view dataDir, std::string_view address) {
  return fmt::format("{}/{}{}", dataDir, address, kRawDirSuffix);
}

std::string rawPath(std::string_view dataDir, std::string_view address, std::string_view id) {
  // An unsafe id yields an empty string instead of a path.
  if (!isSafeRawId(id)) return {};
  return fmt::format("{}/{}{}/{}{}", dataDir, address, kRawDirSuffix, id, kRawFileSuffix);
}

Status writeRawFile(const std::string& path, std::string_view bytes) {
  if (auto st = ensureDir(dirOf(path)); !st) return st;
  return fs::writeNewFile(path, bytes);
}

Status linkRawFile(const std::string& from, const std::string& to, bool flushFolder) {
  std::string dir = dirOf(to);
  if (auto st = ensureDir(dir); !st) return st;
  // link fails when `to` already exists, so an existing name is never replaced.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(sysError("link", to, errno));
  if (!flushFolder) return {};
  if (auto st = syncDir(dir); !st) {
    ::unlink(to.c_str());
    return st;
  }
  return {};
}

Status removeRawFile(const std::string& path) {
  // A missing file counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  return {};
}

Result<RawListing> listRawFiles(const std::string& dir) {
  RawListing out;
  if (!fs::fileExists(dir)) return out;
  auto names = fs::listDir(dir);
  if (!names) return fail(std::move(names).error());
  for (std::string& name : *names) {
    std::string_view n(name);
    if (n.ends_with(kRawFileSuffix)) {
      std::string_view id = n.substr(0, n.size() - kRawFileSuffix.size());
      if (isSafeRawId(id)) out.ids.emplace(id);
      continue;
    }
    // "<ID>.eml.tmp-<hex>": a raw write that never finished.
    std::size_t tmp = n.find(fs::kTempInfix);
    // ends_with is checked first, so tmp is at least the suffix length and the subtraction cannot
    // wrap.
    if (tmp != std::string_view::npos && n.substr(0, tmp).ends_with(kRawFileSuffix) &&
        isSafeRawId(n.substr(0, tmp - kRawFileSuffix.size()))) {
      out.leftovers.push_back(std::move(name));
    }
  }
  return out;
}

}  // namespace pw::store
