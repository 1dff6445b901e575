// The one message builder that POP3 RETR and IMAP FETCH use for a stored
// message whose raw bytes are gone (every message read back from a mailbox
// file).
//
// Both forms write the stored values as they are, unfolded and unencoded,
// except that CR and LF inside a value become spaces, so a stored value can
// never add a header line. A rebuilt header never declares multipart/*: the
// stored body is then one text part, so the header names text/html when the
// body came from an HTML part and text/plain otherwise.
//
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace pw::mime {

// The stored fields a message is rebuilt from (the store's Email, without the
// store).
struct StoredFields {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  Time date;
  std::string id;
  std::string messageId;    // "<...>", may be empty in old files
  std::string contentType;  // lower-case media type of the message as received, may be empty
  std::string bodyType;     // "text/html", "text/plain" or "" (see IntakeResult::bodyType)
  std::string body;
};

// The host part of Message-IDs made up for IMAP when none is stored.
inline constexpr std::string_view kMessageIdHost = "postwick.local";

// The media type a rebuilt header declares for `contentType`: "" stays "",
// multipart/* becomes "text/html" when `bodyType` says so and "text/plain"
// otherwise, any other type stays as it is.
std::string rebuiltMediaType(std::string_view contentType, std::string_view bodyType);

// POP3 RETR: the header block ("From", "To" (joined by ", "), "Subject",
// "Date" (RFC 1123, numeric zone), "Message-ID: <ID@domain>", "Content-Type"
// when not empty; each line ended by CRLF, then an empty line). The body is
// the stored body, unchanged, which the caller sends line by line.
std::string pop3Header(const StoredFields& f, std::string_view domain = "localhost");

// Every placeholder body begins with this.
inline constexpr std::string_view kPlaceholderStart = "[包含";

// A placeholder body stored by an older intake ("[包含 N 字节的数据...").
struct Placeholder {
  bool found = false;
  std::string sizeText;  // N, "" when it cannot be read
};
Placeholder findPlaceholder(std::string_view body);

// The single-part body structure of a rebuilt IMAP message.
struct BodyStructure {
  std::string type;       // "text"
  std::string subtype;    // "plain"
  std::string charset;    // "UTF-8"
  std::string encoding;   // "7bit", or "8bit" when the body has a byte >= 0x80
  std::size_t size = 0;   // body octets
  std::size_t lines = 0;  // body lines (a last line without line break counts)
};

// IMAP FETCH: header fields Date (RFC 5322, numeric zone), From, To, Subject,
// Message-ID (stored, else "<ID@postwick.local>"), Content-Type (type and
// "; charset=UTF-8", text/plain when empty) and Content-Transfer-Encoding,
// each ended by CRLF, then an empty line, then the body text: the stored body,
// or for a placeholder body a notice naming its size and type.
class ImapMessage {
 public:
  explicit ImapMessage(const StoredFields& f);

  // The whole message: BODY[], RFC822. Its length is RFC822.SIZE.
  std::string_view whole() const { return message_; }
  // The header block with its empty line: BODY[HEADER].
  std::string_view header() const { return std::string_view(message_).substr(0, headerSize_); }
  // The body text: BODY[TEXT] and BODY[1].
  std::string_view text() const { return std::string_view(message_).substr(headerSize_); }
  std::size_t size() const { return message_.size(); }
  const BodyStructure& structure() const { return structure_; }
  const Placeholder& placeholder() const { return placeholder_; }

 private:
  std::string message_;
  std::size_t headerSize_ = 0;
  BodyStructure structure_;
  Placeholder placeholder_;
};

}  // namespace pw::mime
