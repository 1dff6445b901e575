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
// Encoding is split so that a mailbox can cache each message's content: the
// content of a message is encoded once (EncodedContent) and the marks (uid,
// read, deleted, flags) are spliced in at every save.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/email.h"

namespace pw::store {

// The largest mailbox file (or backup) that is read: 1 GiB.
inline constexpr std::size_t kMaxMailboxFileBytes = std::size_t{1} << 30;
// Spare capacity the decoder needs after the bytes to parse them in place.
inline constexpr std::size_t kDecodePadding = 64;

// A message object's JSON (as it appears inside the "emails" array) without
// its marks: text[0, cutUID) + uid + text[cutUID, cutRead) + read +
// ",\n      \"deleted\": " + deleted + text[cutRead, cutFlags) + flags +
// text[cutFlags, end).
struct EncodedContent {
  std::string text;
  std::size_t cutUID = 0;
  std::size_t cutRead = 0;
  std::size_t cutFlags = 0;
};

// The marks of a message as they are at the moment of a snapshot.
struct MessageMarks {
  uint32_t uid = 0;
  bool read = false;
  bool deleted = false;
  OptionalList<std::string> flags;
};

// One entry of the "emails" array at the moment of a snapshot; a null content
// is written as null.
struct SnapshotEntry {
  std::shared_ptr<const EncodedContent> content;
  MessageMarks marks;
};

std::shared_ptr<const EncodedContent> encodeContent(const Email& email);

// The whole file for these entries as a list of pieces for a gathered write:
// views of the entries' cached content and of `scratch`, which holds the marks
// and separators. The views are valid while the entries and `scratch` live.
void gatherMailbox(std::vector<std::string_view>& parts, std::string& scratch, std::span<const SnapshotEntry> entries,
                   bool emailsAbsent, uint32_t nextUID);
// Appends the whole file for these entries.
void appendMailbox(std::string& out, std::span<const SnapshotEntry> entries, bool emailsAbsent, uint32_t nextUID);

// Encodes a list of records (null pointers are written as null). Uses each
// record's cached content when it has one; call it under the owner's lock.
std::string encodeMailbox(const EmailList& emails, bool emailsAbsent, uint32_t nextUID);

// Appends `s` as a JSON string literal with the escapes above.
void appendJsonString(std::string& out, std::string_view s);
// The date as written in the file (the zero time as 0001-01-01T00:00:00Z).
std::string formatFileDate(const Time& t);

struct DecodedMailbox {
  EmailList emails;          // null entries of the file are null pointers
  bool emailsAbsent = true;  // "emails" was null or missing
  uint32_t nextUID = 0;      // as read: 0 when absent
};

// Decodes a mailbox file. The std::string overload parses in place when the
// string has kDecodePadding bytes of spare capacity (fs::readFile's slack).
Result<DecodedMailbox> decodeMailbox(const std::string& json);
Result<DecodedMailbox> decodeMailbox(std::string_view json);

}  // namespace pw::store
