// File helpers: bounded reads, the atomic write, listings, renames that never replace.
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "support/temp_dir.h"

namespace pw::fs {
namespace {

// Each test gets a fresh temporary directory, and path builds names inside it.
class FsTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (tmp_.path() / name).string(); }
  pw::test::TempDir tmp_;
};

TEST_F(FsTest, ExistsAndMkdirs) {
  EXPECT_FALSE(fileExists(path("none")));
  ASSERT_TRUE(mkdirs(path("a/b/c")));
  // Creating a directory that already exists counts as success.
  ASSERT_TRUE(mkdirs(path("a/b/c")));  // again: fine
  struct stat st {};
  ASSERT_EQ(::stat(path("a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(fileExists(path("a/b/c")));
  pw::test::writeFile(path("file"), "x");
  // A regular file in the middle of the path makes mkdirs fail with the not-a-directory error.
  auto st2 = mkdirs(path("file/sub"));
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().text().find("not a directory"), std::string::npos) << st2.error().text();
}

TEST_F(FsTest, ReadFileIsBounded) {
  pw::test::writeFile(path("f"), "0123456789");
  // The third argument is spare capacity: the result must hold at least size + 64 without
  // reallocating.
  auto all = readFile(path("f"), 10, 64);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "0123456789");
  EXPECT_GE(all->capacity(), all->size() + 64);
  // A file one byte over the limit fails instead of being cut short.
  auto over = readFile(path("f"), 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "read " + path("f") + ": file larger than 9 bytes");
  auto missing = readFile(path("nope"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + path("nope") + ": no such file or directory");
  pw::test::writeFile(path("empty"), "");
  auto empty = readFile(path("empty"), 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A file whose size is not known in advance (here a FIFO, whose stat size is
// 0) is read to its end, past the first buffer, and still within the bound.
TEST_F(FsTest, ReadFileOfUnknownSize) {
  std::string content;
  for (int i = 0; content.size() < 10'000; ++i) content += std::to_string(i) + ",";
  // The first limit equals the content size and must succeed; the second is one byte short and
  // must fail.
  for (std::size_t limit : {content.size(), content.size() - 1}) {
    const std::string fifo = path("fifo" + std::to_string(limit));
    // Each limit gets its own FIFO name, since mkfifo fails on a path that already exists.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // One write that fits the pipe's buffer: it is done before the reader
    // can see the last byte, so the reader never closes under it.
    std::thread writer([&] {
      // Opening a FIFO for writing blocks until a reader opens it, so this waits for readFile.
      int fd = ::open(fifo.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      ::close(fd);
    });
    auto got = readFile(fifo, limit);
    writer.join();
    if (limit == content.size()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find("file larger than"), std::string::npos);
    }
  }
}

// A file of a size known in advance is appended whole when it has exactly
// that size; shorter or longer, the read fails and `out` keeps what it held.
TEST_F(FsTest, ReadFileOfKnownSize) {
  pw::test::writeFile(path("f"), "0123456789");
  struct Case {
    std::size_t size;
    bool ok;
  };
  // Only a size of exactly 10 succeeds; 9, 11 and 0 fail and leave out untouched.
  for (const Case& c : {Case{10, true}, Case{9, false}, Case{11, false}, Case{0, false}}) {
    std::string out = "head:";
    auto st = readFileOfSize(path("f"), c.size, out, 32);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.size;
    if (c.ok) {
      EXPECT_EQ(out, "head:0123456789");
      EXPECT_GE(out.capacity(), out.size() + 32);
    } else {
      EXPECT_EQ(out, "head:") << c.size;
      EXPECT_EQ(st.error().text(), "read " + path("f") + ": file not of the expected size");
    }
  }
  pw::test::writeFile(path("empty"), "");
  std::string out;
  EXPECT_TRUE(readFileOfSize(path("empty"), 0, out));
  EXPECT_TRUE(out.empty());
  // out is reused here; a missing file fails at open.
  auto missing = readFileOfSize(path("nope"), 1, out);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + path("nope") + ": no such file or directory");
}

TEST_F(FsTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  std::string target = path("box.json");
  ASSERT_TRUE(writeFileAtomic(target, "first"));
  // The parts include an empty one and one with a NUL, and they must be written in order as the 6
  // bytes "abcd\0e".
  std::string_view parts[] = {"a", "", "bc", std::string_view("d\0e", 3)};
  ASSERT_TRUE(writeFileAtomic(target, std::span<const std::string_view>(parts)));
  EXPECT_EQ(pw::test::readFile(target), std::string("abcd\0e", 6));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Masking with ~0022 ignores the group and other write bits, which the umask decides, but
  // requires the rest to be 0644.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  auto names = listDir(tmp_.str());
  ASSERT_TRUE(names);
  // Only the target is listed, so no temporary file is left behind.
  EXPECT_EQ(*names, std::vector<std::string>{"box.json"});
}

TEST_F(FsTest, ManyPartsAreWrittenInOrder) {
  std::vector<std::string> store;
  for (int i = 0; i < 5000; ++i) store.push_back(std::to_string(i) + ",");
  std::vector<std::string_view> parts(store.begin(), store.end());
  std::string expect;
  for (auto& s : store) expect += s;
  // Five thousand small parts must still come out whole and in order.
  ASSERT_TRUE(writeFileAtomic(path("many"), std::span<const std::string_view>(parts)));
  EXPECT_EQ(pw::test::readFile(path("many")), expect);
}

TEST_F(FsTest, InjectedFailuresLeaveTheOldFile) {
  std::string target = path("box.json");
  ASSERT_TRUE(writeFileAtomic(target, "old"));
  for (auto step : {WriteStep::Create, WriteStep::Write, WriteStep::Sync, WriteStep::Rename}) {
    // The hook returns ENOSPC for the chosen step and 0 for every other step; it is cleared before
    // the asserts, because ASSERT_FALSE returns early and would leave it set.
    setWriteFaultHook([step](WriteStep s, const std::string&) { return s == step ? ENOSPC : 0; });
    auto st = writeFileAtomic(target, "new");
    setWriteFaultHook(nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("no space left on device"), std::string::npos);
    EXPECT_EQ(pw::test::readFile(target), "old");
    // A single entry means the failed attempt's temporary file was removed.
    EXPECT_EQ(listDir(tmp_.str())->size(), 1u);
  }
}

TEST_F(FsTest, RenameNoReplace) {
  pw::test::writeFile(path("a"), "A");
  pw::test::writeFile(path("b"), "B");
  // The rename fails with "file exists" when the target is present, and b keeps its content.
  auto st = renameNoReplace(path("a"), path("b"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("file exists"), std::string::npos) << st.error().text();
  EXPECT_EQ(pw::test::readFile(path("b")), "B");
  ASSERT_TRUE(renameNoReplace(path("a"), path("c")));
  EXPECT_FALSE(fileExists(path("a")));
  EXPECT_EQ(pw::test::readFile(path("c")), "A");
}

TEST_F(FsTest, ListModTimeSizeRemove) {
  pw::test::writeFile(path("x"), "12345");
  // atime and mtime are both set to a known second and nanosecond, so modTime can be checked
  // exactly.
  timespec times[2] = {{1'700'000'000, 5}, {1'700'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("x").c_str(), times, 0), 0);
  auto t = modTime(path("x"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sec, 1'700'000'000);
  EXPECT_EQ(t->nsec, 5);
  EXPECT_EQ(*fileSize(path("x")), 5u);
  ASSERT_TRUE(removeFile(path("x")));
  // Removing a file that is already gone fails.
  EXPECT_FALSE(removeFile(path("x")));
  EXPECT_FALSE(listDir(path("nodir")));
  EXPECT_FALSE(modTime(path("x")));
}

TEST_F(FsTest, AbsPath) {
  EXPECT_EQ(absPath("/a/b"), "/a/b");
  // ScopedChdir changes the working directory for this scope; absPath joins relative paths onto it
  // and drops a leading "./".
  pw::test::ScopedChdir cd(tmp_.path());
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(absPath("maildata/x.json"), cwd + "/maildata/x.json");
  EXPECT_EQ(absPath("./y"), cwd + "/y");
}

}  // namespace
}  // namespace pw::fs
