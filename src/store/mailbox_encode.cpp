// Writing the mailbox file: byte for byte the layout of mailbox_json.h.
#include <fmt/format.h>

#include <array>

#include "store/mailbox_json.h"

namespace pw::store {

namespace {

// Byte classes for string escaping: 0 copied as is, 1 escaped, 2 start of a
// multi-byte sequence (checked for validity and for U+2028/U+2029).
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Length of the valid UTF-8 sequence at p, or 0 when the byte at p does not
// start one (then it alone is replaced). Sets `rune` for valid sequences.
inline int utf8Sequence(const unsigned char* p, const unsigned char* end, uint32_t& rune) {
  unsigned char c = *p;
  auto cont = [&](std::ptrdiff_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    rune = (c & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (p + 1 >= end) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(2)) return 0;
    rune = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (p + 1 >= end) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(2) || !cont(3)) return 0;
    rune = (c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    return 4;
  }
  return 0;
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  char* e = buf + sizeof buf;
  char* b = e;
  do {
    *--b = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(b, e);
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// A list of strings as a member value at message depth (elements at 8 spaces).
void appendStringList(std::string& out, const OptionalList<std::string>& list) {
  if (!list) {
    out += "null";
  } else if (list->empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i) out += ",\n";
      out += "        ";
      appendJsonString(out, (*list)[i]);
    }
    out += "\n      ]";
  }
}

void appendAttachments(std::string& out, const OptionalList<EmailAttachment>& list) {
  if (!list) {
    out += "null";
    return;
  }
  if (list->empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < list->size(); ++i) {
    const EmailAttachment& a = (*list)[i];
    if (i) out += ",\n";
    out += "        {\n          \"filename\": ";
    appendJsonString(out, a.Filename);
    out += ",\n          \"content_type\": ";
    appendJsonString(out, a.ContentType);
    out += ",\n          \"content_id\": ";
    appendJsonString(out, a.ContentID);
    out += ",\n          \"size\": ";
    appendUint(out, a.Size);
    out += "\n        }";
  }
  out += "\n      ]";
}

constexpr std::string_view kDeletedMember = ",\n      \"deleted\": ";

// Collects the pieces of a file: views of long-lived text (cached content,
// literals) and pieces of `scratch`, which is complete before views of it
// are made.
class Gatherer {
 public:
  explicit Gatherer(std::string& scratch) : scratch_(scratch) { scratch_.clear(); }

  void text(std::string_view s) {
    if (!s.empty()) pieces_.push_back({s.data(), 0, s.size()});
  }
  // Appends to scratch; consecutive scratch pieces become one.
  std::string& scratch() {
    if (pieces_.empty() || pieces_.back().ptr != nullptr) pieces_.push_back({nullptr, scratch_.size(), 0});
    return scratch_;
  }
  void finish(std::vector<std::string_view>& parts) {
    parts.clear();
    parts.reserve(pieces_.size());
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const Piece& p = pieces_[i];
      if (p.ptr) {
        parts.emplace_back(p.ptr, p.len);
      } else {
        std::size_t end = scratchEnd(i);
        parts.emplace_back(scratch_.data() + p.off, end - p.off);
      }
    }
  }
  void reserve(std::size_t n) { pieces_.reserve(n); }

 private:
  struct Piece {
    const char* ptr;  // nullptr: a piece of scratch from `off`
    std::size_t off;
    std::size_t len;
  };
  // A scratch piece runs to the start of the next scratch piece (or the end).
  std::size_t scratchEnd(std::size_t i) const {
    for (std::size_t j = i + 1; j < pieces_.size(); ++j) {
      if (!pieces_[j].ptr) return pieces_[j].off;
    }
    return scratch_.size();
  }

  std::string& scratch_;
  std::vector<Piece> pieces_;
};

void gatherEntry(Gatherer& g, const SnapshotEntry& e) {
  if (!e.content) {
    g.text("    null");
    return;
  }
  const EncodedContent& c = *e.content;
  std::string_view t(c.text);
  g.text(t.substr(0, c.cutUID));
  appendUint(g.scratch(), e.marks.uid);
  g.text(t.substr(c.cutUID, c.cutRead - c.cutUID));
  std::string& s = g.scratch();
  s += boolText(e.marks.read);
  s += kDeletedMember;
  s += boolText(e.marks.deleted);
  g.text(t.substr(c.cutRead, c.cutFlags - c.cutRead));
  appendStringList(g.scratch(), e.marks.flags);
  g.text(t.substr(c.cutFlags));
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  while (p < end) {
    uint8_t cls = kClass[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 2) {
      uint32_t rune = 0;
      int n = utf8Sequence(p, end, rune);
      if (n > 0 && rune != 0x2028 && rune != 0x2029) {
        p += n;
        continue;
      }
      flush();
      if (n == 0) {
        out += "\\ufffd";
        p += 1;
      } else {
        out += rune == 0x2028 ? "\\u2028" : "\\u2029";
        p += n;
      }
      run = p;
      continue;
    }
    flush();
    static constexpr char kHex[] = "0123456789abcdef";
    switch (unsigned char c = *p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:  // other control characters and <, >, &
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++p;
    run = p;
  }
  flush();
  out.push_back('"');
}

std::string formatFileDate(const Time& t) {
  // The zero time, and years the form cannot hold (it would not read back),
  // are written as the zero time.
  if (t.isZero()) return "0001-01-01T00:00:00Z";
  int year = civil(t).year;
  if (year < 0 || year > 9999) return "0001-01-01T00:00:00Z";
  return formatRFC3339Nano(t);
}

std::shared_ptr<const EncodedContent> encodeContent(const Email& e) {
  auto c = std::make_shared<EncodedContent>();
  std::string& out = c->text;
  out.reserve(256 + e.Body.size() + e.Subject.size() + e.From.size());
  out += "    {\n      \"id\": ";
  appendJsonString(out, e.ID);
  out += ",\n      \"uid\": ";
  c->cutUID = out.size();
  out += ",\n      \"from\": ";
  appendJsonString(out, e.From);
  out += ",\n      \"to\": ";
  appendStringList(out, e.To);
  out += ",\n      \"subject\": ";
  appendJsonString(out, e.Subject);
  out += ",\n      \"body\": ";
  appendJsonString(out, e.Body);
  out += ",\n      \"date\": \"";
  out += formatFileDate(e.Date);
  out += "\",\n      \"read\": ";
  c->cutRead = out.size();
  out += ",\n      \"size\": ";
  appendUint(out, e.Size);
  out += ",\n      \"content_type\": ";
  appendJsonString(out, e.ContentType);
  out += ",\n      \"has_attachments\": ";
  out += boolText(e.HasAttach);
  out += ",\n      \"attachments\": ";
  appendAttachments(out, e.Attachments);
  out += ",\n      \"flags\": ";
  c->cutFlags = out.size();
  out += ",\n      \"message_id\": ";
  appendJsonString(out, e.MessageID);
  if (!e.BodyType.empty()) {
    out += ",\n      \"body_type\": ";
    appendJsonString(out, e.BodyType);
  }
  out += "\n    }";
  return c;
}

void gatherMailbox(std::vector<std::string_view>& parts, std::string& scratch, std::span<const SnapshotEntry> entries,
                   bool emailsAbsent, uint32_t nextUID) {
  Gatherer g(scratch);
  g.reserve(entries.size() * 8 + 4);
  g.text("{\n  \"emails\": ");
  if (entries.empty()) {
    g.text(emailsAbsent ? "null" : "[]");
  } else {
    g.text("[\n");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) g.scratch() += ",\n";
      gatherEntry(g, entries[i]);
    }
    g.text("\n  ]");
  }
  std::string& s = g.scratch();
  s += ",\n  \"next_uid\": ";
  appendUint(s, nextUID);
  s += "\n}";
  g.finish(parts);
}

void appendMailbox(std::string& out, std::span<const SnapshotEntry> entries, bool emailsAbsent, uint32_t nextUID) {
  std::vector<std::string_view> parts;
  std::string scratch;
  gatherMailbox(parts, scratch, entries, emailsAbsent, nextUID);
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  out.reserve(out.size() + total);
  for (auto p : parts) out.append(p);
}

std::string encodeMailbox(const EmailList& emails, bool emailsAbsent, uint32_t nextUID) {
  std::vector<SnapshotEntry> entries;
  entries.reserve(emails.size());
  for (const auto& e : emails) {
    if (!e) {
      entries.push_back({});
      continue;
    }
    entries.push_back(SnapshotEntry{e->encodedContent(), MessageMarks{e->UID, e->Read, e->Deleted, e->Flags}});
  }
  std::string out;
  appendMailbox(out, entries, emailsAbsent, nextUID);
  return out;
}

}  // namespace pw::store
