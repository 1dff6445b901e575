/*
 * Serialises envelopes and body structures into IMAP's parenthesised list syntax, appending to one
 * output string. appendBodyStructure starts a recursion at depth 0: appendPart chooses the
 * multipart or single-part form, appendMultipart recurses into each child at depth + 1, and a
 * message/rfc822 part recurses into its enclosed message the same way. At kMaxBodyDepth a part is
 * replaced by an opaque leaf, which bounds the recursion. Extension fields are written only when
 * `extended` is set.
 */
#include "imap/engine/fetch_format.h"

#include <fmt/format.h>

#include "imap/protocol/imap_limits.h"
#include "imap/protocol/lexer.h"
#include "imap/protocol/response.h"

namespace pw::imap {
namespace {

// An empty list is written NIL, not "()"; each address is a four-field list, and the lists follow
// one another with no space, as in "((...)(...))".
void appendAddresses(std::string& out, const std::vector<Address>& list) {
  if (list.empty()) {
    out += "NIL";
    return;
  }
  out.push_back('(');
  for (const Address& a : list) {
    out.push_back('(');
    appendNString(out, a.name);
    out.push_back(' ');
    appendNString(out, a.adl);
    out.push_back(' ');
    appendNString(out, a.mailbox);
    out.push_back(' ');
    appendNString(out, a.host);
    out.push_back(')');
  }
  out.push_back(')');
}

// Parameters are flattened into alternating name and value strings: {{"charset", "us-ascii"}}
// becomes a four-word... rather a two-string list ("charset" "us-ascii"); none gives NIL.
void appendParams(std::string& out, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) {
    out += "NIL";
    return;
  }
  out.push_back('(');
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) out.push_back(' ');
    first = false;
    appendString(out, name);
    out.push_back(' ');
    appendString(out, value);
  }
  out.push_back(')');
}

// Writes the disposition, language and location fields that single parts and multiparts share,
// each after a space: disposition as (type params) or NIL, language as a list or NIL when empty.
void appendExtension(std::string& out, const BodyStructure& b) {
  out.push_back(' ');
  if (b.disposition) {
    out.push_back('(');
    appendString(out, b.disposition->type);
    out.push_back(' ');
    appendParams(out, b.disposition->params);
    out.push_back(')');
  } else {
    out += "NIL";
  }
  out.push_back(' ');
  if (b.language.empty()) {
    out += "NIL";
  } else {
    out.push_back('(');
    for (std::size_t i = 0; i < b.language.size(); ++i) {
      if (i > 0) out.push_back(' ');
      appendString(out, b.language[i]);
    }
    out.push_back(')');
  }
  out.push_back(' ');
  appendNString(out, b.location);
}

void appendPart(std::string& out, const BodyStructure& b, bool extended, int depth);

void appendMultipart(std::string& out, const BodyStructure& b, bool extended, int depth) {
  out.push_back('(');
  // Children are concatenated with no separator, as the multipart form requires; multipart
  // extension data is the parameters and the shared fields, with no MD5.
  for (const BodyStructure& child : b.parts) appendPart(out, child, extended, depth + 1);
  out.push_back(' ');
  appendString(out, b.subtype);
  if (extended) {
    out.push_back(' ');
    appendParams(out, b.params);
    appendExtension(out, b);
  }
  out.push_back(')');
}

void appendSinglePart(std::string& out, const BodyStructure& b, bool extended, int depth) {
  const bool text = equalsNoCase(b.type, "text");
  // The envelope, enclosed body and line count are written only when the part is message/rfc822,
  // both the envelope and the enclosed structure are present, and the depth cap is not reached;
  // otherwise it falls back to the basic form.
  const bool message = equalsNoCase(b.type, "message") && equalsNoCase(b.subtype, "rfc822") && b.envelope &&
                       b.message && depth < kMaxBodyDepth;
  out.push_back('(');
  appendString(out, b.type);
  out.push_back(' ');
  appendString(out, b.subtype);
  out.push_back(' ');
  appendParams(out, b.params);
  out.push_back(' ');
  appendNString(out, b.id);
  out.push_back(' ');
  appendNString(out, b.description);
  out.push_back(' ');
  // An empty encoding is written as 7bit, so the field is never empty.
  appendString(out, b.encoding.empty() ? std::string_view("7bit") : std::string_view(b.encoding));
  fmt::format_to(std::back_inserter(out), " {}", b.size);
  if (message) {
    out.push_back(' ');
    appendEnvelope(out, *b.envelope);
    out.push_back(' ');
    appendPart(out, *b.message, extended, depth + 1);
    fmt::format_to(std::back_inserter(out), " {}", b.lines);
  } else if (text) {
    fmt::format_to(std::back_inserter(out), " {}", b.lines);
  }
  if (extended) {
    out.push_back(' ');
    appendNString(out, b.md5);
    appendExtension(out, b);
  }
  out.push_back(')');
}

void appendPart(std::string& out, const BodyStructure& b, bool extended, int depth) {
  // A multipart with no children, or one at the depth cap, is not written in multipart form.
  if (equalsNoCase(b.type, "multipart") && !b.parts.empty() && depth < kMaxBodyDepth) {
    appendMultipart(out, b, extended, depth);
    return;
  }
  if (depth >= kMaxBodyDepth) {
    // Deeper than any real message: written as an opaque part so that the
    // response stays valid.
    BodyStructure leaf;
    // The leaf keeps only the size; every other field is left default-constructed, and its own
    // depth stays at the cap, so neither branch can recurse further.
    leaf.type = "application";
    leaf.subtype = "octet-stream";
    leaf.size = b.size;
    appendSinglePart(out, leaf, extended, depth);
    return;
  }
  appendSinglePart(out, b, extended, depth);
}

}  // namespace

void appendEnvelope(std::string& out, const Envelope& env) {
  out.push_back('(');
  appendNString(out, env.date);
  out.push_back(' ');
  appendNString(out, env.subject);
  out.push_back(' ');
  appendAddresses(out, env.from);
  out.push_back(' ');
  appendAddresses(out, env.sender.empty() ? env.from : env.sender);
  out.push_back(' ');
  appendAddresses(out, env.replyTo.empty() ? env.from : env.replyTo);
  out.push_back(' ');
  appendAddresses(out, env.to);
  out.push_back(' ');
  appendAddresses(out, env.cc);
  out.push_back(' ');
  appendAddresses(out, env.bcc);
  out.push_back(' ');
  appendNString(out, env.inReplyTo);
  out.push_back(' ');
  appendNString(out, env.messageId);
  out.push_back(')');
}

void appendBodyStructure(std::string& out, const BodyStructure& body, bool extended) {
  appendPart(out, body, extended, 0);
}

}  // namespace pw::imap
