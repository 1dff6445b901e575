// The file system as the mail store and the configuration use it.
//
// Paths are plain strings, relative to the working directory unless absolute.
// Error texts read "<op> <path>: <reason>" with the system's reason in lower
// case ("open maildata/a@b.json: no such file or directory"), so that log lines
// show what failed and where. Every function is thread-safe.
//
// Durability: writeFileAtomic is the one way a file that holds mail is written.
// It writes a temporary file in the target's folder, flushes it to the medium,
// renames it over the target and flushes the folder. A reader sees the old
// content or the new content, never a mix; a crash or a full disk at any point
// leaves the old file as it was. Temporary names are "<target name>.tmp-<16 hex>",
// which never end in ".json", so no mailbox or backup name pattern matches them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace pw::fs {

inline constexpr mode_t kDirMode = 0755;
inline constexpr mode_t kFileMode = 0644;
// Marks the temporary files of writeFileAtomic: "<target name>" + kTempInfix + 16 hex digits.
inline constexpr std::string_view kTempInfix = ".tmp-";

// True unless looking the path up reports that it does not exist (ENOENT).
// Any other failure (permission, I/O) counts as existing, so that the caller's
// next step reports the real error.
bool fileExists(const std::string& path);

// Creates `path` and every missing parent with `mode`; success when it exists
// already as a directory.
Status mkdirs(const std::string& path, mode_t mode = kDirMode);

// Reads the whole file. A file longer than `maxBytes` is refused with an error
// ("read <path>: file larger than N bytes") before anything is allocated for it.
// The returned string has at least `slack` bytes of spare capacity (parsers that
// read a little past the end use it to avoid a copy).
Result<std::string> readFile(const std::string& path, std::size_t maxBytes, std::size_t slack = 0);
// The same appended to `out`, whose capacity is reused (a caller reading many
// files keeps one buffer); `maxBytes` bounds the file, not `out`. On failure
// `out` is left as it was.
Status readFileAppend(const std::string& path, std::size_t maxBytes, std::string& out, std::size_t slack = 0);
// As readFileAppend, for a file whose size the caller knows (a file that
// never changes, measured before): no size lookup, and one read when the
// file holds `size` bytes (a read that stops short of the byte asked beyond
// them is taken for the end). Fails ("read <path>: file not of the expected
// size") when it holds fewer or more; `out` is then left as it was.
Status readFileOfSize(const std::string& path, std::size_t size, std::string& out, std::size_t slack = 0);

// Replaces `path` atomically and durably with the concatenation of `parts`
// (see the file comment). The new file has permissions `mode` (less the umask).
// On failure the temporary file is removed and `path` is untouched.
Status writeFileAtomic(const std::string& path, std::span<const std::string_view> parts, mode_t mode = kFileMode);
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = kFileMode);

class ReadOnlyFile;
// Hands the next pieces of a file being written to it, in order.
using PieceWriter = std::function<Status(std::span<const std::string_view> parts)>;
// As writeFileAtomic, for content too large to hold at once: `produce` makes
// it piece by piece and hands each piece to the writer it is given. A failure
// of `produce` or of a write leaves `path` untouched and is returned. Returns
// the new file open for reading (the version just written, whatever later
// replaces `path`).
Result<std::unique_ptr<ReadOnlyFile>> writeFileAtomic(const std::string& path,
                                                      const std::function<Status(const PieceWriter& write)>& produce,
                                                      mode_t mode = kFileMode);

// Writes `data` as a new file at `path` (which must not exist) and flushes it
// to the medium, but not its folder: the caller flushes that (syncDirOf)
// before it relies on the name. On failure the file is removed. For files
// that nothing refers to until they are whole (a crash may leave a partial
// one, which its owner recognises as unreferenced). Fault hook steps:
// Create, Write, Sync.
Status writeNewFile(const std::string& path, std::string_view data, mode_t mode = kFileMode);

// The two halves of writeFileAtomic, for a writer that must check something
// under a lock of its own between them. writeTempFile writes `data` to a new
// temporary file beside `path`, flushed to the medium, and returns its name;
// renameOver renames it over `path` without flushing the folder (syncDirOf
// does that: until then a crash may bring back the old file). On failure
// writeTempFile leaves nothing behind.
Result<std::string> writeTempFile(const std::string& path, std::string_view data, mode_t mode = kFileMode);
Status renameOver(const std::string& tmp, const std::string& path);
Status syncDirOf(const std::string& path);
// Flushes the folder `dir` itself (fault hook step SyncDir).
Status syncFolder(const std::string& dir);

// Names of the entries of `dir` (without "." and ".."), in no particular order.
Result<std::vector<std::string>> listDir(const std::string& dir);

// Modification time (local zone) and size of a file.
Result<Time> modTime(const std::string& path);
Result<uint64_t> fileSize(const std::string& path);

// What tells one version of a file from another: a replacement changes the
// inode, a write in place the change time (nanoseconds), and mostly the size.
struct FileVersion {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileVersion&) const = default;
};
// None when the file cannot be looked up.
std::optional<FileVersion> fileVersion(const std::string& path);

Status removeFile(const std::string& path);

// Renames `from` to `to` unless `to` exists (then fails with "file exists"),
// and flushes the folder of `to`. Never replaces a file.
Status renameNoReplace(const std::string& from, const std::string& to);

// The absolute form of `path` (joined to the working directory, not resolved).
std::string absPath(const std::string& path);

// An append-only file of records that must survive a crash (the store's
// change journals). A record is appended whole or not at all: a failed or
// short write (a full disk) is cut off again at once, so the file always ends
// with the last record written whole (unless the process dies inside the
// write: readers recognise such a torn tail themselves). sync() flushes what
// was appended to the medium (fdatasync). A new file's folder is flushed at
// open, so that a flushed record is never lost with its file's name.
// Not thread-safe, except that sync() may run while another thread appends.
class AppendFile {
 public:
  // Opens `path` for appending, creating it (`mode`) when missing.
  static Result<std::unique_ptr<AppendFile>> open(const std::string& path, mode_t mode = kFileMode);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Errors: "append <path>: <reason>" (nothing of `bytes` remains then), or
  // "truncate <path>: <reason>" when the cut itself failed; the next append
  // then cuts first, and fails while it cannot.
  Status append(std::string_view bytes);
  Status sync();
  // Cuts the file to `size` bytes (not flushed).
  Status truncate(uint64_t size);
  // The bytes [from, to) of the file.
  Result<std::string> read(uint64_t from, uint64_t to) const;
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  AppendFile(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_;
  uint64_t size_;        // bytes of whole records
  bool cutDue_ = false;  // a failed append left bytes past size_ that a cut must remove first
  std::string path_;
};

// A file opened for reading, which stays the same version of the file while
// it is open: a file that replaces it under its name (a rename) leaves it as
// it was. Thread-safe: reads at an offset share no position.
class ReadOnlyFile {
 public:
  // Errors: "open <path>: <reason>".
  static Result<std::unique_ptr<ReadOnlyFile>> open(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Reads up to out.size() bytes from `offset`; fewer only at the end of the
  // file (0 at or past it). Errors: "read <path>: <reason>".
  Result<std::size_t> readAt(uint64_t offset, std::span<char> out) const;
  // Reads exactly out.size() bytes from `offset`, or fails ("read <path>:
  // file shorter than expected" when the file ends first).
  Status readExactly(uint64_t offset, std::span<char> out) const;
  // The version of the file that is open (see fileVersion), none when it
  // cannot be looked up.
  std::optional<FileVersion> version() const;
  const std::string& path() const { return path_; }
  // The open descriptor, for handing the file to the kernel (sendfile); it
  // stays open as long as this object.
  int descriptor() const { return fd_; }

 private:
  friend Result<std::unique_ptr<ReadOnlyFile>> writeFileAtomic(const std::string&,
                                                               const std::function<Status(const PieceWriter&)>&,
                                                               mode_t);
  ReadOnlyFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// A file without a name, for data that must not outlive the process (the
// IMAP engine's spool of large literals). Made in `dir` with O_TMPFILE, or,
// where the file system cannot make unnamed files, under a temporary name
// ("literal" + kTempInfix + 16 hex) that is removed at once; so nothing is
// left in `dir` after a crash at any point. Nothing is flushed: the data goes
// when the object does. Private to the process's user (mode 0600).
// Not thread-safe.
class ScratchFile {
 public:
  // Errors: "create <dir>: <reason>".
  static Result<std::unique_ptr<ScratchFile>> create(const std::string& dir);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Appends `bytes` whole, or fails ("write <dir>: <reason>") with size()
  // unchanged (a partial write is cut off again).
  Status append(std::string_view bytes);
  // Reads up to out.size() bytes from `offset`; fewer only at the end
  // (0 at or past it). Errors: "read <dir>: <reason>".
  Result<std::size_t> readAt(uint64_t offset, std::span<char> out) const;
  uint64_t size() const { return size_; }
  // The open file (read-write), for a reader that copies or links it itself.
  int fd() const { return fd_; }

 private:
  ScratchFile(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
  int fd_;
  uint64_t size_ = 0;
  std::string dir_;
};

// Test hook: fault injection for writeFileAtomic, renameNoReplace,
// AppendFile (steps Append, AppendSync, Truncate) and ScratchFile (steps
// Create and Write, with its folder as the path). Before
// each step the hook is called with the step and the target path (the source
// path for RenameAside); a non-zero errno makes that step
// fail as if the system call had failed with it. The hook may also end the
// process (to test a crash at that point). Install it while no other thread
// writes files; pass nullptr to remove it.
enum class WriteStep { Create, Write, Sync, Rename, SyncDir, RenameAside, Append, AppendSync, Truncate };
using WriteFaultHook = std::function<int(WriteStep step, const std::string& path)>;
void setWriteFaultHook(WriteFaultHook hook);

}  // namespace pw::fs
