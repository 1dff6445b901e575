/*
 * Rebuilds message text from stored fields for serving. pop3Header writes a header block, and
 * ImapMessage builds a whole single-part message together with its structure. Both write each
 * field with line(), which ends it with CRLF and flattens line breaks, and both use
 * rebuiltMediaType to replace a stored multipart type with the type of the stored body.
 * findPlaceholder recognises a placeholder body and extracts its size text, and ImapMessage then
 * serves a notice in its place.
 */
#include "mime/rebuild.h"

#include <fmt/format.h>

#include "base/text.h"

namespace pw::mime {

namespace {

// A stored value as one header line's value: line breaks become spaces.
std::string oneLine(std::string_view v) {
  // A stored CR or LF would otherwise end the field early and begin a new line.
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string joinTo(const std::vector<std::string>& to) {
  std::string out;
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (i > 0) out += ", ";
    out += to[i];
  }
  return out;
}

void line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += oneLine(value);
  out += "\r\n";
}

// Counts LFs plus a last line without one: "a\nb" gives 2, "a\n" gives 1 and "" gives 0.
std::size_t countLines(std::string_view body) {
  std::size_t n = 0;
  for (char c : body) n += c == '\n';
  if (!body.empty() && body.back() != '\n') ++n;
  return n;
}

bool has8bit(std::string_view body) {
  for (char c : body) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

// Example: "multipart/alternative" with body type "TEXT/HTML" gives "text/html", and with any
// other body type "text/plain". Other types, empty included, are returned unchanged.
std::string rebuiltMediaType(std::string_view contentType, std::string_view bodyType) {
  if (hasPrefixFold(contentType, "multipart/")) {
    return equalFold(bodyType, "text/html") ? "text/html" : "text/plain";
  }
  return std::string(contentType);
}

std::string pop3Header(const StoredFields& f, std::string_view domain) {
  std::string h;
  line(h, "From", f.from);
  line(h, "To", joinTo(f.to));
  line(h, "Subject", f.subject);
  line(h, "Date", formatRFC1123Z(f.date));
  line(h, "Message-ID", fmt::format("<{}@{}>", f.id, domain));
  const std::string type = rebuiltMediaType(f.contentType, f.bodyType);
  // An empty type writes no Content-Type field.
  if (!type.empty()) line(h, "Content-Type", type);
  h += "\r\n";
  return h;
}

Placeholder findPlaceholder(std::string_view body) {
  Placeholder p;
  // Both markers are needed for found. sizeText is filled only when the bracketed size text is
  // also present, so a placeholder may be found with an empty size.
  if (!body.starts_with(kPlaceholderStart) || body.find("字节的数据") == std::string_view::npos) return p;
  p.found = true;
  constexpr std::string_view kOpen = "[包含 ";
  const std::size_t open = body.find(kOpen);
  if (open == std::string_view::npos) return p;
  const std::size_t from = open + kOpen.size();
  const std::size_t close = body.find(" 字节", from);
  if (close != std::string_view::npos) p.sizeText = std::string(body.substr(from, close - from));
  return p;
}

ImapMessage::ImapMessage(const StoredFields& f) {
  placeholder_ = findPlaceholder(f.body);
  std::string body;
  // The notice replaces the body only when the size text was found; otherwise the stored body is
  // served as it is.
  if (placeholder_.found && !placeholder_.sizeText.empty()) {
    body =
        fmt::format("此邮件内容无法正确显示。\r\n\r\n原始邮件大小: {} 字节\r\n格式: {}\r\n\r\n请联系管理员获取帮助。",
                    placeholder_.sizeText, f.contentType);
  }
  const std::string_view text = body.empty() ? std::string_view(f.body) : std::string_view(body);

  std::string type = rebuiltMediaType(f.contentType, f.bodyType);
  // An empty type becomes text/plain. A type without '/' gets an empty subtype.
  if (type.empty()) type = "text/plain";
  type = oneLine(type);
  const std::size_t slash = type.find('/');
  structure_.type = toLowerAscii(std::string_view(type).substr(0, slash));
  structure_.subtype =
      slash == std::string::npos ? std::string() : toLowerAscii(std::string_view(type).substr(slash + 1));
  structure_.charset = "UTF-8";
  // The encoding depends on any byte at or above 0x80 in the served text. Size and line count are
  // those of the text alone.
  structure_.encoding = has8bit(text) ? "8bit" : "7bit";
  structure_.size = text.size();
  structure_.lines = countLines(text);

  std::string& m = message_;
  m.reserve(256 + f.subject.size() + f.from.size() + text.size());
  line(m, "Date", formatRFC1123Z(f.date));
  line(m, "From", f.from);
  line(m, "To", joinTo(f.to));
  line(m, "Subject", f.subject);
  // A stored Message-ID is used as it is.
  line(m, "Message-ID", f.messageId.empty() ? fmt::format("<{}@{}>", f.id, kMessageIdHost) : f.messageId);
  line(m, "Content-Type", type + "; charset=UTF-8");
  line(m, "Content-Transfer-Encoding", structure_.encoding);
  m += "\r\n";
  // The offset where the body starts, counting the empty line.
  headerSize_ = m.size();
  m += text;
}

}  // namespace pw::mime
