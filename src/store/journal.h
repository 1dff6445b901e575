// The change journal of one mailbox: `<dataDir>/<address>.mailbox.journal`.
//
// An append-only sequence of records, each self-delimiting and checksummed:
//
//   "J" SP kind SP length SP crc32 LF payload LF
//
// kind is one letter (A: message added, M: marks set, R: messages removed),
// length the decimal byte count of the payload, crc32 the zlib CRC-32 of the
// payload in eight lower-case hex digits. Every payload is a small document
// in the mailbox file's own layout (mailbox_json.h), so one decoder reads
// both:
//   A  {"emails": [the whole message object, marks included], "next_uid": N}
//      N is the mailbox's next UID after the add.
//   M  {"emails": [{"id", "read", "deleted", "flags"} per message], "next_uid": 0}
//      marks as absolute values.
//   R  {"emails": [{"id"} per message], "next_uid": 0}
//
// Replaying is idempotent: an add whose ID is present is skipped (next_uid
// only ever rises), marks are absolute, removing an absent ID does nothing.
// A journal replayed onto a file that already holds its changes changes
// nothing.
//
// Reading a journal tells a torn tail (the last record cut short by a crash
// inside its write, or its bytes damaged with nothing after them) from
// corruption before the end (a damaged record followed by more bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "store/email.h"
#include "store/mailbox_json.h"

namespace pw::store {

inline constexpr std::string_view kJournalSuffix = ".mailbox.journal";
// The largest journal (and record) that is read: as large as a mailbox file.
inline constexpr std::size_t kMaxJournalBytes = kMaxMailboxFileBytes;

std::string journalPath(std::string_view dataDir, std::string_view address);  // <dir>/<address>.mailbox.journal

enum class JournalKind : char { Add = 'A', Marks = 'M', Remove = 'R' };

// One whole record: its kind and payload.
std::string encodeJournalRecord(JournalKind kind, std::string_view payload);

// Payloads.
// An added record, its body given as the literal appendBodyLiteral made.
std::string addPayload(const Email& email, std::string_view bodyLiteral, uint32_t nextUID);
struct MarksOf {
  std::string_view id;
  const MessageMarks* marks;
};
std::string marksPayload(const std::vector<MarksOf>& changed);
std::string removePayload(const std::vector<std::string_view>& ids);

struct JournalRecord {
  JournalKind kind;
  std::string_view payload;
  uint64_t offset = 0;  // where the record starts
};

struct ParsedJournal {
  enum class End { Clean, Torn, Corrupt };
  std::vector<JournalRecord> records;  // views into the parsed bytes
  uint64_t validBytes = 0;             // bytes of the whole records read
  End end = End::Clean;
  std::string problem;  // what was wrong with the record at validBytes
};

// Splits `bytes` into records up to the first one that is not whole and
// sound. Pure: never fails, never reads past `bytes`.
ParsedJournal parseJournal(std::string_view bytes);

// A decoded record, ready to apply.
struct JournalChange {
  JournalKind kind;
  EmailList emails;  // Add: the message; Marks: records holding ID and marks; Remove: records holding the ID
  uint32_t nextUID = 0;
};
Result<JournalChange> decodeJournalRecord(const JournalRecord& record);

// The open journal of a mailbox (see fs::AppendFile for the write rules).
// Not thread-safe: its owner calls it under its lock.
class Journal {
 public:
  static Result<std::unique_ptr<Journal>> open(const std::string& path);

  Status append(JournalKind kind, std::string_view payload) {
    return file_->append(encodeJournalRecord(kind, payload));
  }
  // The file as it is now, to flush without the owner's lock (a flush of a
  // file that dropFront has replaced since is harmless: every record it held
  // is durable in the new one).
  std::shared_ptr<fs::AppendFile> file() const { return file_; }
  uint64_t size() const { return file_->size(); }
  const std::string& path() const { return file_->path(); }

  // Puts `file` (the same path, renamed into place) in place of the open file.
  void adopt(std::shared_ptr<fs::AppendFile> file) { file_ = std::move(file); }

 private:
  explicit Journal(std::shared_ptr<fs::AppendFile> file) : file_(std::move(file)) {}
  std::shared_ptr<fs::AppendFile> file_;
};

}  // namespace pw::store
