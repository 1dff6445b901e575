/*
 * Provides file system helpers over POSIX calls that report failures as Status or Result, with
 * texts of the form "op path: reason". Whole-file writes go through writeFlushed, which creates a
 * file exclusively, writes the parts with writev, fsyncs and closes it, and removes it on any
 * failure; writeFileAtomic then renames a temporary sibling over the target and syncs the folder.
 * A process-wide hook, asked at each write step, can make that step fail with an errno of its
 * choice. AppendFile, ReadOnlyFile and ScratchFile each own one descriptor; the two writers track
 * their own size.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace pw::fs {

namespace {

std::mutex g_hookMu;
// Read without the lock, so that with no hook set injected() costs one atomic load;
// setWriteFaultHook stores it under the lock after the hook.
std::atomic<bool> g_hookSet{false};
WriteFaultHook g_hook;

// The system's reason for `err` with a lower-case first letter.
std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, reason(err)));
}

// The hook is copied under the lock and called outside it, so a hook may take its time or replace
// itself. 0 lets the step proceed; any other value is the errno the step fails with.
int injected(WriteStep step, const std::string& path) {
  if (!g_hookSet.load(std::memory_order_acquire)) return 0;
  WriteFaultHook hook;
  {
    std::lock_guard lock(g_hookMu);
    hook = g_hook;
  }
  return hook ? hook(step, path) : 0;
}

// Folder part of a path ("." when there is none).
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // A path directly under the root keeps the slash: "/x" gives "/", not an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Owns one descriptor and closes it on destruction; a move hands it over and leaves -1 behind.
// release() gives it up without closing, and close() returns the result of ::close so that a
// failed close can be reported.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void release() { fd_ = -1; }
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status syncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", dir, errno));
  // fsync on a folder makes its entries, such as a new name or a rename, durable.
  if (::fsync(fd.get()) != 0) return fail(pathError("sync", dir, errno));
  return {};
}

// Writes every part, in batches of IOV_MAX, resuming after short writes.
int writeParts(int fd, std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
  std::size_t next = 0;
  std::size_t offset = 0;  // bytes of parts[next] already written
  while (next < parts.size()) {
    iov.clear();
    for (std::size_t i = next; i < parts.size() && iov.size() < IOV_MAX; ++i) {
      // Only the first part of a batch can be partly written, so only its written bytes are
      // skipped; empty remainders are left out of the batch.
      std::size_t skip = i == next ? offset : 0;
      if (parts[i].size() == skip) continue;
      iov.push_back(iovec{const_cast<char*>(parts[i].data() + skip), parts[i].size() - skip});
    }
    // Every remaining part is empty, so there is nothing left to write.
    if (iov.empty()) break;
    ssize_t n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<std::size_t>(n);
    // Steps over the parts this write finished and keeps the rest as an offset into the next one.
    // For parts of 5 and 5 bytes and n = 7, the first part is done, next becomes 1 and offset
    // becomes 2.
    while (next < parts.size() && left >= parts[next].size() - offset) {
      left -= parts[next].size() - offset;
      offset = 0;
      ++next;
    }
    offset += left;
  }
  return 0;
}

// Reads into `out` from `offset` until it is full or the file ends. Returns
// 0 and sets `have` to the count read, or the errno of a failed read.
int readAtMost(int fd, uint64_t offset, std::span<char> out, std::size_t& have) {
  have = 0;
  while (have < out.size()) {
    // pread reads at an absolute offset and leaves the file position alone, which lets the const
    // read methods use it.
    ssize_t n = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(offset + have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // 0 is the end of the file: `have` stays below out.size(), and callers check that.
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return 0;
}

FileVersion versionOf(const struct stat& st) {
  // Device, inode and size, with the modification and status-change times in nanoseconds since the
  // epoch.
  return FileVersion{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                     int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::string tempName(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Mixes the process id, a per-process counter and the wall clock into 16 hex digits after path
  // and kTempInfix, so the name stays beside path; any clash that remains is refused by O_EXCL
  // when the file is created.
  uint64_t mix = (static_cast<uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) << 20) ^
                 static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30);
  return fmt::format("{}{}{:016x}", path, kTempInfix, mix);
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Any stat failure other than ENOENT, such as a permission error, counts as existing, so only a
  // sure absence gives false.
  return errno != ENOENT;
}

Status mkdirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // An existing folder succeeds at once; anything else already at the path fails as ENOTDIR.
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = mkdirs(path.substr(0, slash), mode); !st2) return st2;
  }
  // EEXIST is let through because the folder may have appeared since the stat above; the stat that
  // follows checks that what is there is a folder.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(pathError("mkdir", path, errno));
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(pathError("mkdir", path, ENOTDIR));
  return {};
}

Status readFileAppend(const std::string& path, std::size_t maxBytes, std::string& out, std::size_t slack) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(pathError("read", path, EISDIR));
  auto tooLarge = [&] { return failf("read {}: file larger than {} bytes", path, maxBytes); };
  // A file already known to exceed maxBytes fails before anything is read.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  const std::size_t base = out.size();
  // Whatever fails, `out` is left as it was given.
  auto failed = [&](Unexpected e) {
    out.resize(base);
    return e;
  };
  // A reported size of 0 is not taken as empty: reading starts from a 4096-byte guess and grows
  // from there.
  std::size_t expect = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 4096;
  // Reserving the slack as well lets the caller append that much later without another allocation.
  if (out.capacity() < base + expect + slack) out.reserve(base + expect + slack);
  out.resize(base + expect);
  std::size_t have = 0;
  for (;;) {
    if (base + have == out.size()) {
      // The buffer is full: most often the file is whole. A read into a small
      // buffer of our own tells, without growing (and zeroing) the string.
      char probe[512];
      ssize_t n = ::read(fd.get(), probe, sizeof probe);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(fail(pathError("read", path, errno)));
      }
      if (n == 0) break;
      // The file grew (or its size was unknown): read on, within the bound.
      if (have + static_cast<std::size_t>(n) > maxBytes) return failed(tooLarge());
      // Doubles the part already read, at least enough for the probe's bytes and at most maxBytes
      // + 1. With 4096 bytes read and 512 probed, the buffer grows to 8192 bytes unless the bound
      // is smaller.
      out.resize(base + std::min(std::max((out.size() - base) * 2, have + static_cast<std::size_t>(n)), maxBytes + 1));
      std::memcpy(out.data() + base + have, probe, static_cast<std::size_t>(n));
      have += static_cast<std::size_t>(n);
      continue;
    }
    ssize_t n = ::read(fd.get(), out.data() + base + have, out.size() - base - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(fail(pathError("read", path, errno)));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // The buffer holds at most maxBytes + 1 bytes, so reaching that extra byte means the file is
  // over the bound.
  if (have > maxBytes) return failed(tooLarge());
  out.resize(base + have);
  if (out.capacity() < out.size() + slack) out.reserve(out.size() + slack);
  return {};
}

Status readFileOfSize(const std::string& path, std::size_t size, std::string& out, std::size_t slack) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  const std::size_t base = out.size();
  if (out.capacity() < base + size + 1 + slack) out.reserve(base + size + 1 + slack);
  out.resize(base + size + 1);  // the byte beyond tells a longer file
  std::size_t have = 0;
  // At least one read, so that an empty file is told from a longer one.
  for (;;) {
    ssize_t n = ::read(fd.get(), out.data() + base + have, size + 1 - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(base);
      return fail(pathError("read", path, errno));
    }
    have += static_cast<std::size_t>(n);
    // Stops at the end of the file or once `size` bytes are in; a read that brings the extra byte
    // leaves `have` above `size`.
    if (n == 0 || have >= size) break;
  }
  // A shorter or a longer file both fail and leave `out` as it was given; for size 10, reading 11
  // bytes marks a longer file.
  if (have != size) {
    out.resize(base);
    return failf("read {}: file not of the expected size", path);
  }
  out.resize(base + size);
  return {};
}

Result<std::string> readFile(const std::string& path, std::size_t maxBytes, std::size_t slack) {
  std::string out;
  if (auto st = readFileAppend(path, maxBytes, out, slack); !st) return fail(std::move(st).error());
  return out;
}

namespace {

// Creates `file` (which must not exist), writes what `produce` hands over,
// flushes and closes it; on failure removes it. With `reader`, opens the
// file for reading before closing it. Fault hook steps Create, Write, Sync,
// asked with `target`, the name the caller means to give the content.
Status writeFlushed(const std::string& target, const std::string& file,
                    const std::function<Status(const PieceWriter&)>& produce, mode_t mode, Fd* reader = nullptr) {
  // When the hook returns an errno, the file is not opened, and the error reads as a failure of
  // open.
  int err = injected(WriteStep::Create, target);
  // O_EXCL refuses an existing file, so a temporary name is never shared and writeNewFile never
  // overwrites anything.
  Fd fd(err ? -1 : ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(pathError("open", file, err ? err : errno));
  // Closes before unlinking and names the step that failed, so a partly written file does not
  // outlive a failure.
  auto abandon = [&](std::string_view op, int e) {
    fd.close();
    ::unlink(file.c_str());
    return fail(pathError(op, file, e));
  };
  if ((err = injected(WriteStep::Write, target)) != 0) return abandon("write", err);
  int writeErr = 0;
  // writeErr holds the errno of the writer's last call, so a failed write ends in abandon even
  // when `produce` returns success.
  Status produced = produce([&](std::span<const std::string_view> parts) -> Status {
    if ((writeErr = writeParts(fd.get(), parts)) != 0) return fail(pathError("write", file, writeErr));
    return {};
  });
  if (writeErr != 0) return abandon("write", writeErr);
  // A failure of `produce` itself also removes the file, but its own Status is returned unchanged.
  if (!produced) {
    fd.close();
    ::unlink(file.c_str());
    return produced;
  }
  if ((err = injected(WriteStep::Sync, target)) != 0) return abandon("sync", err);
  if (::fsync(fd.get()) != 0) return abandon("sync", errno);
  if (reader != nullptr) {
    *reader = Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (reader->get() < 0) return abandon("open", errno);
  }
  // A failing close can report a deferred write error, so it also abandons the file.
  if (fd.close() != 0) return abandon("close", errno);
  return {};
}

Status writeFlushed(const std::string& target, const std::string& file, std::span<const std::string_view> parts,
                    mode_t mode) {
  return writeFlushed(
      target, file, [&](const PieceWriter& write) { return write(parts); }, mode);
}

}  // namespace

// The temporary sits beside path, so the rename stays in one file system and replaces path in one
// step: readers see either the old content or the new.
Status writeFileAtomic(const std::string& path, std::span<const std::string_view> parts, mode_t mode) {
  std::string tmp = tempName(path);
  if (auto st = writeFlushed(path, tmp, parts, mode); !st) return st;
  if (auto st = renameOver(tmp, path); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The new content is in place; only the folder entry may still be volatile.
  return syncDirOf(path);
}

Result<std::unique_ptr<ReadOnlyFile>> writeFileAtomic(const std::string& path,
                                                      const std::function<Status(const PieceWriter&)>& produce,
                                                      mode_t mode) {
  std::string tmp = tempName(path);
  Fd reader(-1);
  if (auto st = writeFlushed(path, tmp, produce, mode, &reader); !st) return fail(std::move(st).error());
  if (auto st = renameOver(tmp, path); !st) {
    ::unlink(tmp.c_str());
    return fail(std::move(st).error());
  }
  if (auto st = syncDirOf(path); !st) return fail(std::move(st).error());
  const int fd = reader.get();
  // The descriptor passes from `reader` to the ReadOnlyFile; release() keeps reader's destructor
  // from closing it.
  reader.release();
  return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(fd, path));
}

Status writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string_view parts[] = {data};
  // Written under its final name: O_EXCL fails when path exists, and no folder sync follows.
  return writeFlushed(path, path, parts, mode);
}

Result<std::string> writeTempFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = tempName(path);
  std::string_view parts[] = {data};
  // The flushed temporary is left for the caller, for example to renameOver later; the hook is
  // asked with path, not with the temporary name.
  if (auto st = writeFlushed(path, tmp, parts, mode); !st) return fail(std::move(st).error());
  return tmp;
}

Status renameOver(const std::string& tmp, const std::string& path) {
  // An errno from the hook skips the rename; the error text names both paths.
  int err = injected(WriteStep::Rename, path);
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) return fail(pathError("rename", tmp + " " + path, err));
  return {};
}

Status syncDirOf(const std::string& path) {
  // Syncs the folder that holds path; syncFolder below syncs the folder it is given.
  if (int err = injected(WriteStep::SyncDir, path); err != 0) return fail(pathError("sync", dirOf(path), err));
  return syncDir(dirOf(path));
}

Status syncFolder(const std::string& dir) {
  if (int err = injected(WriteStep::SyncDir, dir); err != 0) return fail(pathError("sync", dir, err));
  return syncDir(dir);
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string_view parts[] = {data};
  return writeFileAtomic(path, std::span<const std::string_view>(parts), mode);
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(pathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, so errno is cleared before each call and
  // only errno tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // "." and ".." are left out; the names come in readdir's order, unsorted.
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(pathError("readdir", dir, err));
  return names;
}

Result<Time> modTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  return Time::local(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

Result<uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  return static_cast<uint64_t>(st.st_size);
}

std::optional<FileVersion> fileVersion(const std::string& path) {
  struct stat st {};
  // Any stat failure, a missing file or any other error, gives nullopt.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return versionOf(st);
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  return {};
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  if (int err = injected(WriteStep::RenameAside, from); err != 0) {
    return fail(Error(fmt::format("rename {} {}: {}", from, to, reason(err))));
  }
  // RENAME_NOREPLACE makes the rename fail with EEXIST when `to` exists, in one step.
  int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // The file system cannot rename without replacing: a hard link fails on an
    // existing target just the same.
    if (::link(from.c_str(), to.c_str()) != 0)
      return fail(Error(fmt::format("rename {} {}: {}", from, to, reason(errno))));
    ::unlink(from.c_str());
    rc = 0;
  }
  if (rc != 0) return fail(Error(fmt::format("rename {} {}: {}", from, to, reason(errno))));
  // Only the destination folder is synced.
  return syncDir(dirOf(to));
}

Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& path, mode_t mode) {
  // Checked before open, because O_CREAT hides whether the file was created; only a new file needs
  // its folder entry synced.
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(pathError("stat", path, e));
  }
  if (!existed) {
    if (auto st2 = syncDir(dirOf(path)); !st2) {
      ::close(fd);
      return fail(std::move(st2).error());
    }
  }
  // The current length becomes the size that append and truncate track from here on.
  return std::unique_ptr<AppendFile>(new AppendFile(fd, static_cast<uint64_t>(st.st_size), path));
}

namespace {

// Writes all of `bytes` to `fd`, at `offset` (pwrite) or, when it is
// negative, at the file's position (write), again after a signal. Returns 0
// or the errno of the failed write; `done` counts the bytes that reached the
// file either way.
int writeFully(int fd, std::string_view bytes, off_t offset, std::size_t& done) {
  while (done < bytes.size()) {
    const char* from = bytes.data() + done;
    const std::size_t left = bytes.size() - done;
    const ssize_t n =
        offset < 0 ? ::write(fd, from, left) : ::pwrite(fd, from, left, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Short writes loop; `done` keeps the total even when a later write fails.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status AppendFile::append(std::string_view bytes) {
  // A record left partly written by an earlier failure is cut off before the next one goes in.
  if (cutDue_) {
    if (auto st = truncate(size_); !st) return st;
  }
  int err = injected(WriteStep::Append, path_);
  std::size_t done = 0;
  if (err == 0) err = writeFully(fd_, bytes, -1, done);
  if (err == 0) {
    // size_ grows only by whole records.
    size_ += bytes.size();
    return {};
  }
  // Whatever part of the record reached the file goes again.
  if (done > 0) {
    // Set before the truncate so that, if the cut fails, the next append tries the cut again.
    cutDue_ = true;
    if (auto st = truncate(size_); !st) return st;
  }
  return fail(pathError("append", path_, err));
}

Status AppendFile::sync() {
  if (int err = injected(WriteStep::AppendSync, path_); err != 0) return fail(pathError("sync", path_, err));
  // fdatasync flushes the data and the metadata needed to read it back.
  if (::fdatasync(fd_) != 0) return fail(pathError("sync", path_, errno));
  return {};
}

Status AppendFile::truncate(uint64_t size) {
  int err = injected(WriteStep::Truncate, path_);
  if (err == 0 && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) err = errno;
  if (err != 0) return fail(pathError("truncate", path_, err));
  size_ = size;
  // Whatever size is given, the file and size_ now agree, so no cut is pending.
  cutDue_ = false;
  return {};
}

Result<std::string> AppendFile::read(uint64_t from, uint64_t to) const {
  std::string out;
  // Reads the range [from, to); an empty or reversed range gives an empty string, and a range past
  // the end of the file fails.
  if (to <= from) return out;
  out.resize(static_cast<std::size_t>(to - from));
  std::size_t have = 0;
  if (int err = readAtMost(fd_, from, out, have); err != 0) return fail(pathError("read", path_, err));
  if (have < out.size()) return failf("read {}: file shorter than expected", path_);
  return out;
}

Result<std::unique_ptr<ReadOnlyFile>> ReadOnlyFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  return std::unique_ptr<ReadOnlyFile>(new ReadOnlyFile(fd, path));
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> ReadOnlyFile::readAt(uint64_t offset, std::span<char> out) const {
  std::size_t have = 0;
  // May return fewer bytes than `out` holds when the file ends first.
  if (int err = readAtMost(fd_, offset, out, have); err != 0) return fail(pathError("read", path_, err));
  return have;
}

Status ReadOnlyFile::readExactly(uint64_t offset, std::span<char> out) const {
  auto n = readAt(offset, out);
  if (!n) return fail(std::move(n).error());
  if (*n < out.size()) return failf("read {}: file shorter than expected", path_);
  return {};
}

std::optional<FileVersion> ReadOnlyFile::version() const {
  struct stat st {};
  // fstat on the open descriptor describes the file that was opened, even after its name has been
  // replaced.
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return versionOf(st);
}

Result<std::unique_ptr<ScratchFile>> ScratchFile::create(const std::string& dir) {
  if (int err = injected(WriteStep::Create, dir); err != 0) return fail(pathError("create", dir, err));
  // O_TMPFILE makes a file with no name in `dir`, which vanishes when the descriptor closes.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a name that lives only until the next line.
    const std::string name = tempName(dir + "/literal");
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return fail(pathError("create", dir, errno));
  return std::unique_ptr<ScratchFile>(new ScratchFile(fd, dir));
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status ScratchFile::append(std::string_view bytes) {
  int err = injected(WriteStep::Write, dir_);
  std::size_t done = 0;
  // Writes at size_ rather than at the file position, so bytes left by a failed write are
  // overwritten by the next append.
  if (err == 0) err = writeFully(fd_, bytes, static_cast<off_t>(size_), done);
  if (err == 0) {
    size_ += bytes.size();
    return {};
  }
  // A partial write is cut back to size_; since writes go to size_, any bytes the cut leaves are
  // overwritten later.
  if (done > 0) (void)::ftruncate(fd_, static_cast<off_t>(size_));
  return fail(pathError("write", dir_, err));
}

Result<std::size_t> ScratchFile::readAt(uint64_t offset, std::span<char> out) const {
  // Reads stop at size_, not at the end of the file, so bytes beyond it from a failed append are
  // never seen.
  if (offset >= size_) return 0;
  const auto want = static_cast<std::size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  std::size_t have = 0;
  if (int err = readAtMost(fd_, offset, out.first(want), have); err != 0) return fail(pathError("read", dir_, err));
  return have;
}

// Joins the working folder and a relative path, drops leading "./" and avoids "//" under the root:
// with cwd "/", "./x" gives "/x". Nothing else is normalised, and when getcwd fails the path comes
// back unchanged.
std::string absPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  std::string cwd(buf);
  if (path.empty() || path == ".") return cwd;
  std::string_view rel(path);
  while (rel.substr(0, 2) == "./") rel.remove_prefix(2);
  return fmt::format("{}/{}", cwd == "/" ? "" : cwd, rel);
}

void setWriteFaultHook(WriteFaultHook hook) {
  std::lock_guard lock(g_hookMu);
  g_hook = std::move(hook);
  // An empty hook clears the flag, so injected() returns to its lock-free path.
  g_hookSet.store(static_cast<bool>(g_hook), std::memory_order_release);
}

}  // namespace pw::fs
