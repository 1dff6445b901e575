// Helpers for the IMAP service's tests: a data directory with its registry,
// mailbox files written by hand (so that they can hold what the server never
// writes: UID 0, repeated UIDs, empty bodies), captured log lines, and a sink
// that keeps the FETCH records handed over.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "imap/engine/backend_interface.h"
#include "store/registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pw::imap::test {

inline constexpr char kUser[] = "user@example.com";

// One message of a hand-written mailbox file.
struct FileMessage {
  uint32_t uid = 0;
  std::string subject = "subject";
  std::string body = "body text";
  std::string date = "2024-05-06T07:08:09+02:00";
  bool read = false;
  bool deleted = false;
  uint32_t size = 100;
  std::string contentType = "text/plain";
  std::vector<std::string> flags = {};
  std::string id = {};  // "id-<uid>-<subject>" when empty
};

inline std::string quoteJson(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

inline std::string mailboxJson(const std::vector<FileMessage>& messages, uint32_t nextUID) {
  std::string out = "{\"emails\": [";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const FileMessage& m = messages[i];
    std::string flags = "[";
    for (std::size_t f = 0; f < m.flags.size(); ++f) flags += (f ? "," : "") + quoteJson(m.flags[f]);
    flags += "]";
    const std::string id = m.id.empty() ? fmt::format("id-{}-{}", m.uid, m.subject) : m.id;
    out += fmt::format(
        "{}{{\"id\": {}, \"uid\": {}, \"from\": \"sender@example.org\", \"to\": [\"user@example.com\"], "
        "\"subject\": {}, \"body\": {}, \"date\": {}, \"read\": {}, \"deleted\": {}, \"size\": {}, "
        "\"content_type\": {}, \"has_attachments\": false, \"attachments\": [], \"flags\": {}, "
        "\"message_id\": {}}}",
        i ? ", " : "", quoteJson(id), m.uid, quoteJson(m.subject), quoteJson(m.body), quoteJson(m.date), m.read,
        m.deleted, m.size, quoteJson(m.contentType), flags, quoteJson("<" + id + "@example.org>"));
  }
  out += fmt::format("], \"next_uid\": {}}}", nextUID);
  return out;
}

// A data directory under a temporary folder, and a registry over it.
class DataDir {
 public:
  DataDir() : dir_((tmp_.path() / "maildata").string()), registry_(dir_) { EXPECT_TRUE(fs::mkdirs(dir_)); }
  const std::string& dir() const { return dir_; }
  store::Registry& registry() { return registry_; }
  std::string currentFile(const std::string& user = kUser) const { return store::mailboxPath(dir_, user); }
  std::string oldFile(const std::string& user = kUser) const { return store::oldMailboxPath(dir_, user); }
  void writeCurrent(const std::vector<FileMessage>& m, uint32_t next, const std::string& user = kUser) {
    pw::test::writeFile(currentFile(user), mailboxJson(m, next));
  }
  void writeOld(const std::vector<FileMessage>& m, uint32_t next, const std::string& user = kUser) {
    pw::test::writeFile(oldFile(user), mailboxJson(m, next));
  }
  // What the directory holds for `user` (the file with its journal replayed),
  // as a server started now would load it.
  store::Listing stored(const std::string& user = kUser) const {
    store::Mailbox fresh(dir_);
    EXPECT_TRUE(fresh.loadFromDisk(user));
    return fresh.list();
  }
  // Sets a file's modification time to `seconds` after an arbitrary origin.
  static void setMTime(const std::string& path, int64_t seconds) {
    const time_t t = static_cast<time_t>(int64_t{1'700'000'000} + seconds);
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

 private:
  pw::test::TempDir tmp_;
  std::string dir_;
  store::Registry registry_;
};

using pw::test::LogCapture;

// Keeps every record handed over; put() fails after `limit` records.
class RecordSink final : public MessageSink {
 public:
  bool put(MessageRecord record) override {
    if (records.size() >= limit) return false;
    records.push_back(std::move(record));
    return true;
  }
  std::vector<MessageRecord> records;
  std::size_t limit = SIZE_MAX;
};

template <typename T>
const T* valueAs(const MessageRecord& r, std::size_t i) {
  if (i >= r.values.size()) return nullptr;
  return std::get_if<T>(&r.values[i]);
}

inline std::string bytesAt(const MessageRecord& r, std::size_t i) {
  const Bytes* b = valueAs<Bytes>(r, i);
  return b ? std::string(b->view()) : std::string("<none>");
}

}  // namespace pw::imap::test
