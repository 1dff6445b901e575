// The full MIME structure of a message kept whole (as received), for IMAP:
// every part with its header block, body as sent, media type and the fields
// that BODYSTRUCTURE reports, nested multiparts and encapsulated messages
// (message/rfc822) included, and the lookup of a part by its IMAP part
// number (RFC 3501 6.4.5).
//
// Trusts nothing in the message. Bounds: nesting to kMaxStructureDepth levels
// and the whole tree to kMaxParts parts (deeper or further parts are not
// split: they stay one leaf part each), header blocks to kMaxHeaderBytes (a
// part whose header is longer is one leaf without fields). Parsing never
// fails; a broken multipart keeps the parts that were complete.
//
// A Structure refers to the bytes it was parsed from (views): they must
// outlive it. Immutable after parsing; thread-safe to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mime/message.h"
#include "mime/mime_limits.h"

namespace pw::mime {

struct MimeNode {
  std::string_view whole;   // the part's bytes: header block and body
  std::string_view header;  // the header block with its empty line
  std::string_view body;    // the body as sent (still transfer-encoded)
  Entity entity;            // its fields, Content-Type and Content-Disposition

  // Content-Type: lower case, "text"/"plain" when absent or unreadable (inside
  // multipart/digest: "message"/"rfc822").
  std::string type = "text";
  std::string subtype = "plain";
  std::vector<std::pair<std::string, std::string>> params;  // names lower case, values decoded

  std::vector<MimeNode> children;     // the parts of a multipart
  std::unique_ptr<MimeNode> message;  // the message inside message/rfc822

  bool isMultipart() const { return type == "multipart" && !children.empty(); }
  // The raw value of a field (unfolded, trimmed), nullopt when absent.
  std::optional<std::string_view> raw(std::string_view name) const;
  // The number of lines of the body (a last line without line break counts).
  uint64_t bodyLines() const;
};

struct Structure {
  MimeNode root;  // the whole message
};

// Parses `raw` into its structure.
std::unique_ptr<const Structure> parseStructure(std::string_view raw);

// The node an IMAP part number names ({} names none), and whether that node
// is a message's own entity (the root, or the message inside a message/rfc822
// part, named as part 1 of a message that is not multipart): its MIME header
// is then the message header's Content-* fields. nullptr when the message has
// no such part.
struct PartRef {
  const MimeNode* node = nullptr;
  bool messageEntity = false;
};
PartRef findPart(const Structure& s, const std::vector<uint32_t>& part);

}  // namespace pw::mime
