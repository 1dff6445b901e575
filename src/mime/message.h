// A parsed message (or MIME part) for the SMTP intake: decoded header fields,
// Content-Type and Content-Disposition with their parameters, decoded content
// and the walk over the parts of a multipart entity.
//
// Trusts nothing in the input. Bounds: header blocks to kMaxHeaderBytes, one
// walk to the number of parts its caller allows (kMaxParts for a message).
// A walk splits one level only: a nested multipart is one part, which its
// caller may walk in turn. GMime parses parameters (RFC 2231 included) and undoes the
// transfer encodings; its objects never leave this folder.
//
// An Entity refers to the bytes it was parsed from (views, not copies): they
// must outlive it. Entities are immutable after parsing, so a const Entity may
// be read from several threads.
//
// Errors (texts exactly as the SMTP intake reports and logs them):
//   "message: header exceeds maximum size"
//   "unknown charset: message: unhandled charset %q"  a text/* entity declares a
//                                                     charset that no converter knows
//   "encoding error: unhandled encoding %q"           an unrecognised Content-Transfer-Encoding
//   "multipart: missing boundary parameter", "multipart: empty boundary parameter",
//   "multipart: missing closing boundary", "multipart: too many parts"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mime/header.h"

namespace pw::mime {

// A Content-Type or Content-Disposition value with its parameters.
struct HeaderValue {
  std::string value;  // lower case: "text/plain", "attachment"
  // Parameters in order; names lower case, values decoded to UTF-8
  // (RFC 2231 and encoded words).
  std::vector<std::pair<std::string, std::string>> params;

  // The first parameter of that name (lower case), "" when absent.
  std::string param(std::string_view name) const;
  bool hasParam(std::string_view name) const;
};

struct PartWalk;

class Entity {
 public:
  Entity() = default;

  // Splits `data` into header and body. Fails only when the header block is
  // too long. Content problems are found by checkContent().
  static Result<Entity> parse(std::string_view data);

  const Header& header() const { return header_; }
  // The body as sent: still transfer-encoded.
  std::string_view rawBody() const { return body_; }

  // The raw value of the first field of that name (unfolded, trimmed), or
  // nullopt when absent.
  std::optional<std::string_view> raw(std::string_view name) const;
  // The value of that field with its encoded words decoded, in UTF-8; "" when
  // absent. Fails when a word names an unknown charset.
  Result<std::string> text(std::string_view name) const;
  // As text(), but the raw value (made valid UTF-8) when decoding fails.
  std::string textOrRaw(std::string_view name) const;

  // Content-Type, or an error when the field is absent or cannot be parsed.
  const Result<HeaderValue>& contentType() const { return contentType_; }
  // Content-Disposition, or an error when absent or unparsable.
  Result<HeaderValue> contentDisposition() const;
  // The media type of a Content-Type that parsed starts with "multipart/".
  bool isMultipart() const;

  // Checks that the content can be decoded: a known transfer encoding (not
  // asked of multiparts, which are never decoded) and, for text/*, a declared
  // charset that a converter knows.
  Status checkContent() const;
  // The body with its transfer encoding undone (a multipart: as sent).
  Result<std::string> decoded() const;
  // decoded(), and for text/* (or an entity without a usable Content-Type)
  // converted from its charset to UTF-8 with invalid bytes as U+FFFD.
  Result<std::string> content() const;
  // The parts of a multipart entity, in order, at most `maxParts` of them
  // (none for other entities).
  PartWalk parts(std::size_t maxParts) const;

 private:
  bool isText() const;

  Header header_;
  std::string_view body_;
  Result<HeaderValue> contentType_ = fail("message: no Content-Type");
};

// One part of a multipart entity. When `error` is set the part is
// unusable (its content alone is at fault) and the walk goes on.
struct Part {
  Entity entity;
  std::optional<Error> error;
};

struct PartWalk {
  std::vector<Part> parts;
  // Set when the multipart structure is broken; the walk ended there.
  std::optional<Error> error;
};

class Message {
 public:
  // Parses a whole message. Fails when the header block is too long or when a
  // message that is not multipart has content that cannot be decoded (see
  // Entity::checkContent). `raw` must outlive the Message.
  static Result<Message> parse(std::string_view raw);

  const Entity& root() const { return root_; }
  bool isMultipart() const { return root_.isMultipart(); }
  // The top-level parts of a multipart message, in order (none for other
  // messages).
  PartWalk parts() const;

 private:
  Entity root_;
};

}  // namespace pw::mime
