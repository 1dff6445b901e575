// The mailbox file codec: the exact bytes of `maildata/<address>.mailbox.json`.
//
// Layout written (two-space indentation, no newline after the closing brace):
//   {
//     "emails": [ message objects ] | [] | null,
//     "next_uid": N
//   }
// A message object holds, in this order: id, uid, from, to, subject, body,
// date, read, deleted, size, content_type, has_attachments, attachments, flags,
// message_id, and body_type only when it is not empty. An attachment object:
// filename, content_type, content_id, size. Absent lists are null, empty lists
// []. Strings escape <, >, & as \u003c \u003e \u0026, U+2028/U+2029 as
// \u2028/\u2029, control characters as \b \f \n \r \t or \u00XX; bytes that are
// not valid UTF-8 become \ufffd. Dates are RFC 3339 in their own offset ("Z"
// for UTC), with the fraction of a second only when it is not zero.
//
// Reading trusts nothing in the file: member names match in any letter case,
// unknown members are ignored, null leaves a field empty, and any syntax error,
// wrong type, uid/size/next_uid that is not an integer in 0..4294967295, or
// date that is not RFC 3339 fails the whole decode. Bytes that are not valid
// UTF-8 inside strings are read as U+FFFD. Nesting is bounded by the parser.
//
// A record's body text is the bulk of the file and is not kept in memory: a
// load leaves it where it lies (mailbox_scan.h), and a write copies it from
// there (StoredBody in email.h).
#pragma once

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
#include "base/fs.h"
#include "store/email.h"

namespace pw::store {

// The most a mailbox document read whole may hold (a journal, or a file read
// by a tool): 1 GiB. The server reads mailbox files as a stream, without
// such a bound.
inline constexpr std::size_t kMaxMailboxFileBytes = std::size_t{1} << 30;

// The marks of a message as they are at the moment of a snapshot.
struct MessageMarks {
  uint32_t uid = 0;
  bool read = false;
  bool deleted = false;
  OptionalList<std::string> flags;
};

// One entry of the "emails" array at the moment of a snapshot; a null email
// is written as null.
struct SnapshotEntry {
  EmailPtr email;
  MessageMarks marks;
};

// Appends one message object as it appears inside the "emails" array, with
// `marks` and `bodyLiteral` (the body text as appendJsonString writes it).
void appendRecord(std::string& out, const Email& email, const MessageMarks& marks, std::string_view bodyLiteral);

// Appends a record's body literal to `out`; `textBytes` is set to the length
// of the text when that is known.
using BodyLiteralWriter =
    std::function<Status(const Email& email, std::string& out, std::optional<uint64_t>& textBytes)>;

// Where a write put one record's body literal.
struct PlacedBody {
  uint64_t offset = 0;  // in the file
  uint64_t length = 0;  // quotes included
  std::optional<uint64_t> textBytes;
};

// Writes the whole file for these entries through `write`, in pieces of
// about a megabyte, each body literal made by `body`. Sets placed[i] for
// every entry with an email. Returns the file's length.
Result<uint64_t> writeMailbox(const fs::PieceWriter& write, std::span<const SnapshotEntry> entries, bool emailsAbsent,
                              uint32_t nextUID, const BodyLiteralWriter& body, std::vector<PlacedBody>& placed);

// The whole file in memory, for a list of records (null pointers are
// written as null); bodies that live in a file are read from it.
Result<std::string> encodeMailbox(const EmailList& emails, bool emailsAbsent, uint32_t nextUID);

// Appends `s` as a JSON string literal with the escapes above.
void appendJsonString(std::string& out, std::string_view s);
// The text a JSON string literal (quotes included) stands for; bytes that are
// not UTF-8 are read as U+FFFD.
Result<std::string> decodeJsonString(std::string_view literal);
// The text at the start of a string literal cut anywhere (`start` begins
// with its opening quote): as much as its whole escapes and characters give.
Result<std::string> decodeJsonStringStart(std::string_view start);
// The date as written in the file (the zero time as 0001-01-01T00:00:00Z).
std::string formatFileDate(const Time& t);

struct DecodedMailbox {
  EmailList emails;          // null entries of the file are null pointers
  bool emailsAbsent = true;  // "emails" was null or missing
  uint32_t nextUID = 0;      // as read: 0 when absent
};

// Decodes a mailbox file held in memory (journal records, tests); bodies are
// read into the records.
Result<DecodedMailbox> decodeMailbox(std::string_view json);
// Decodes a mailbox file as a stream, holding no copy of it: each record's
// body stays in `file` (StoredBody). `bytesRead` is set to the file's length.
Result<DecodedMailbox> decodeMailboxFile(const std::shared_ptr<const fs::ReadOnlyFile>& file, uint64_t& bytesRead);

}  // namespace pw::store
