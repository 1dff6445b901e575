// The stored message record and the description of its attachments.
//
// An Email is shared by std::shared_ptr between the mailbox list and every
// list handed out from it, so a record stays valid after an expunge.
//
// Two kinds of fields, with different rules:
//
//  - Marks: UID, Read, Deleted, Flags. Once the record is in a mailbox, only
//    the mailbox reads and changes them, under its lock (Mailbox::updateMarks
//    and the other changes); everyone else reads the copies that
//    Mailbox::list() hands out. Marks are written afresh at every fold.
//
//  - Content: every other persisted field (ID, From, To, Subject, the body
//    text, Date, Size, ContentType, HasAttach, Attachments, MessageID,
//    BodyType) and the raw message. Content is filled in before the record is
//    added to a mailbox (AddEmail fills ID and MessageID when empty) and NEVER
//    changes afterwards, so it may be read without any lock. To change content
//    (for example a repaired body), the mailbox puts a changed copy in place of
//    the record under its lock.
//
// The body text is not held in memory once the record is in its mailbox
// file: the record knows where the file holds it (StoredBody) and reads it
// when asked. Until then (a new delivery, a record read from the journal) it
// holds the text. Where the text lies may change (a fold writes a new file),
// what it says never does.
//
// A record belongs to one mailbox at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"

namespace pw::store {

// The description of one attachment part. `Data` is never written to the file.
struct EmailAttachment {
  std::string Filename;
  std::string ContentType;  // lower-case media type without parameters
  std::string ContentID;
  uint32_t Size = 0;  // decoded byte length of the part
  std::string Data;   // the part's content; never written, empty after a load

  bool operator==(const EmailAttachment&) const = default;
};

// A list that may be absent: an absent list is written as JSON null, an empty
// one as []. Reading either gives no elements: see items().
template <typename T>
using OptionalList = std::optional<std::vector<T>>;

// The elements of an optional list (none when it is absent).
template <typename T>
const std::vector<T>& items(const OptionalList<T>& list) {
  static const std::vector<T> kNone;
  return list ? *list : kNone;
}

// The most rawHeader() reads.
inline constexpr std::size_t kMaxRawHeaderBytes = 1'048'576;

// Where a record's body text is: in memory, or as a JSON string literal in a
// mailbox file (kept open, so a file that replaces it later changes nothing).
struct StoredBody {
  std::string text;  // when `file` is null
  std::shared_ptr<const fs::ReadOnlyFile> file;
  uint64_t offset = 0;                // of the literal's opening quote
  uint64_t length = 0;                // of the literal, quotes included
  std::optional<uint64_t> textBytes;  // the text's length, when known
  // The literal is exactly what appendJsonString writes for the text (a
  // file this process wrote), so a write may copy it as it is.
  bool canonical = false;
};

class Email {
 public:
  // ---- content: fixed once the record is in a mailbox ----
  std::string ID;                // UUID v4, lower case; given by AddEmail when empty
  std::string From;              // envelope sender
  OptionalList<std::string> To;  // envelope recipients, RCPT order
  std::string Subject;           // decoded Subject header
  // The text chosen as body: body(), setBody().
  Time Date;                // keeps its zone offset
  uint32_t Size = 0;        // byte length of the message as received
  std::string ContentType;  // lower-case media type, "text/plain" by default
  bool HasAttach = false;
  OptionalList<EmailAttachment> Attachments;
  std::string MessageID;  // "<...>"; given by AddEmail when empty
  // For a multipart/* ContentType: the type of the part the body came from,
  // "text/html" or "text/plain". Empty otherwise; written only when not empty.
  std::string BodyType;

  // ---- marks: read and changed by the owning mailbox, under its lock ----
  uint32_t UID = 0;  // 0: none yet, AddEmail assigns one
  bool Read = false;
  bool Deleted = false;
  OptionalList<std::string> Flags;  // kept for IMAP; [] on arrival
  // The mailbox's count of mark changes when this record's marks last
  // changed (0: not since it was loaded or added). Not written to the file.
  uint64_t MarksChange = 0;

  Email() = default;
  // Copies every field, the raw message (or its file) and the body's place.
  Email(const Email& other);
  Email& operator=(const Email& other);
  ~Email();

  // The message exactly as received (header and body), or nullptr when the
  // record has none. Normally the bytes live in the message's raw file
  // (raw_files.h) and are read from it at each call, so a record holds no raw
  // bytes and the caller keeps what it reads only while it sends it; a record
  // made with setRawData (tests, tools) holds its bytes in memory instead. A
  // raw file that has gone or cannot be read gives nullptr (logged), and the
  // caller falls back to the message rebuilt from the stored fields.
  // Content: set it before the record is added. Do not call it while holding
  // the mailbox's lock: it reads a file.
  std::shared_ptr<const std::string> rawData() const;
  // Appends the bytes of the record's raw file to `out` (whose capacity is
  // reused; at least `slack` bytes spare after them), at most
  // kMaxRawFileBytes; on failure `out` is left as it was. A size learnt
  // before is trusted for a read in one piece (a raw file never changes).
  // Not while holding the mailbox's lock: it reads a file.
  Status appendRawFile(std::string& out, std::size_t slack = 0) const;
  // The header block of the raw message, read from the start of its file up
  // to the empty line that ends it (included), at most kMaxRawHeaderBytes;
  // nullopt when the record has no raw message or the file cannot be read.
  // Serves the envelope of a large message without reading its body.
  std::optional<std::string> rawHeader() const;
  // The byte count of the raw message (the raw file's size, without reading
  // it); nullopt when the record has none or the file cannot be looked up.
  // A raw file never changes: its size is looked up once and kept.
  std::optional<uint64_t> rawSize() const;
  // Whether the raw message is in wire form: it is not empty, ends in a line break and
  // passes through a dot-terminated transfer unchanged (every LF after a CR,
  // no line beginning with "."), so it can be sent straight from its file.
  // Known once its bytes have been seen (at delivery, or by a reader that
  // noted them); nullopt until then.
  std::optional<bool> rawInWireForm() const;
  // Notes the size and form of the raw message from `bytes`, all of it as
  // read from its file or written to it; returns whether it is in wire form.
  bool noteRawBytes(std::string_view bytes) const;
  // True when the record has raw bytes in memory or a raw file (which may
  // still turn out to be gone when read).
  bool hasRawData() const { return (raw_ && !raw_->empty()) || !rawFile_.empty(); }
  void setRawData(std::shared_ptr<const std::string> raw) {
    raw_ = std::move(raw);
    rawShape_.store(0);
  }
  // The path of the message's raw file, empty when it has none.
  const std::string& rawFile() const { return rawFile_; }
  void setRawFile(std::string path) {
    rawFile_ = std::move(path);
    rawShape_.store(0);
  }
  // True when raw bytes are held in memory by this record.
  bool holdsRawBytes() const { return raw_ != nullptr; }

  // True when every content field but the body text equals `other`'s (raw
  // message and marks aside).
  bool sameContent(const Email& other) const;

  // ---- the body text (content) ----

  // The body text, read from the mailbox file when it is there. Do not call
  // it while holding the mailbox's lock: it may read a file.
  Result<std::string> readBody() const;
  // As readBody; a failure to read is logged and gives an empty text.
  std::string body() const;
  // The text's length in bytes (read only when a file's literal holds bytes
  // that are not UTF-8) and whether it is empty (never read).
  uint64_t bodySize() const;
  bool bodyEmpty() const;
  // The first bytes of the text: at least `bytes` of them (whole
  // characters) when the text is that long, all of it when it is shorter.
  // Reads only the start of a long text. A failure to read is logged and
  // gives an empty text.
  std::string bodyHead(std::size_t bytes) const;
  // Sets the text (content: before the record is added).
  void setBody(std::string text);
  // Store-internal: where the text is, and moving it (the text stays the same).
  std::shared_ptr<const StoredBody> storedBody() const;
  void placeBody(std::shared_ptr<const StoredBody> body) const;
  // Appends the text as a JSON string literal: copied from the file when the
  // file holds it that way already, else encoded. Sets `textBytes` to the
  // text's length when known.
  Status appendBodyLiteral(std::string& out, std::optional<uint64_t>& textBytes) const;

 private:
  std::shared_ptr<const std::string> raw_;
  std::string rawFile_;
  // What is known of the raw file (kRawSizeKnown, kRawFormKnown,
  // kRawInWireForm, and the size in the low bits); 0: nothing yet. Learnt
  // by any reader, so atomic; what it says never changes once known.
  mutable std::atomic<uint64_t> rawShape_{0};
  // Null: an empty text. Replaced whole (a fold moves the text to its new
  // file) while readers may hold the one they took; guarded by one of a few
  // locks shared by all records (bodyLock in email.cpp).
  mutable std::shared_ptr<const StoredBody> body_;
};

using EmailPtr = std::shared_ptr<Email>;
using EmailList = std::vector<EmailPtr>;

}  // namespace pw::store
