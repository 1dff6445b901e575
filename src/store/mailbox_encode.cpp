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
  // cont checks the bound before the byte, so a sequence cut by the end of the string fails
  // instead of reading past it.
  auto cont = [&](std::ptrdiff_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  // Leads start at 0xC2 because C0 and C1 could only give overlong forms of ASCII; for example C3
  // A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    rune = (c & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (p + 1 >= end) return 0;
    // After E0 the second byte must be at least A0, which refuses overlong forms below U+0800;
    // after ED it must be at most 9F, which refuses the surrogates. E2 80 A8 gives (0x2 << 12) |
    // 0x28 = 0x2028.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(2)) return 0;
    rune = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (p + 1 >= end) return 0;
    // After F0 the second byte must be at least 90, which refuses overlong forms; after F4 at most
    // 8F, so nothing above U+10FFFF passes.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(2) || !cont(3)) return 0;
    rune = (c & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    return 4;
  }
  // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF start no sequence.
  return 0;
}

// Digits are written from the end of the buffer leftwards; 305 puts '5', '0', '3' and then appends
// "305". The do/while writes "0" for zero, and 24 bytes hold the 20 digits of the largest
// uint64_t.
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

// The same null, [] or list forms as appendStringList, each attachment object at 8 spaces with its
// members at 10.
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

// The record up to its body literal: "    {" id, uid, from, to, subject and
// the body's name.
void appendRecordHead(std::string& out, const Email& e, uint32_t uid) {
  out += "    {\n      \"id\": ";
  appendJsonString(out, e.ID);
  out += ",\n      \"uid\": ";
  appendUint(out, uid);
  out += ",\n      \"from\": ";
  appendJsonString(out, e.From);
  out += ",\n      \"to\": ";
  appendStringList(out, e.To);
  out += ",\n      \"subject\": ";
  appendJsonString(out, e.Subject);
  out += ",\n      \"body\": ";
}

// The record after its body literal, to its closing brace.
void appendRecordTail(std::string& out, const Email& e, const MessageMarks& m) {
  out += ",\n      \"date\": \"";
  // The date goes between quotes without appendJsonString: formatFileDate's output needs no
  // escaping.
  out += formatFileDate(e.Date);
  out += "\",\n      \"read\": ";
  out += boolText(m.read);
  out += ",\n      \"deleted\": ";
  out += boolText(m.deleted);
  out += ",\n      \"size\": ";
  appendUint(out, e.Size);
  out += ",\n      \"content_type\": ";
  appendJsonString(out, e.ContentType);
  out += ",\n      \"has_attachments\": ";
  out += boolText(e.HasAttach);
  out += ",\n      \"attachments\": ";
  appendAttachments(out, e.Attachments);
  out += ",\n      \"flags\": ";
  appendStringList(out, m.flags);
  out += ",\n      \"message_id\": ";
  appendJsonString(out, e.MessageID);
  // body_type is the last member when present, so its comma is written before it and no comma ever
  // trails.
  if (!e.BodyType.empty()) {
    out += ",\n      \"body_type\": ";
    appendJsonString(out, e.BodyType);
  }
  out += "\n    }";
}

// The buffer size past which writeMailbox hands its bytes to the writer: 1 MiB.
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;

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
      // A valid sequence is kept raw unless it is U+2028 or U+2029.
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
  // A year beyond 0..9999 does not fit the four-digit year of the form.
  if (year < 0 || year > 9999) return "0001-01-01T00:00:00Z";
  return formatRFC3339Nano(t);
}

void appendRecord(std::string& out, const Email& e, const MessageMarks& marks, std::string_view bodyLiteral) {
  appendRecordHead(out, e, marks.uid);
  out += bodyLiteral;
  appendRecordTail(out, e, marks);
}

Result<uint64_t> writeMailbox(const fs::PieceWriter& write, std::span<const SnapshotEntry> entries, bool emailsAbsent,
                              uint32_t nextUID, const BodyLiteralWriter& body, std::vector<PlacedBody>& placed) {
  // Every slot starts at its default, so the slot of a null entry keeps offset 0, length 0 and no
  // textBytes.
  placed.assign(entries.size(), PlacedBody{});
  std::string buf;
  // A quarter of headroom over the chunk lets the record that crosses the threshold usually fit
  // without a reallocation.
  buf.reserve(kWriteChunk + kWriteChunk / 4);
  uint64_t written = 0;
  // written grows only after write succeeds and before buf is cleared, which keeps written +
  // position-in-buf equal to a byte's offset in the file.
  auto flush = [&]() -> Status {
    if (buf.empty()) return {};
    const std::string_view part(buf);
    if (auto st = write(std::span<const std::string_view>(&part, 1)); !st) return st;
    written += buf.size();
    buf.clear();
    // A huge body grew the buffer: do not keep its memory.
    if (buf.capacity() > 4 * kWriteChunk) {
      buf.shrink_to_fit();
      buf.reserve(kWriteChunk + kWriteChunk / 4);
    }
    return {};
  };
  buf += "{\n  \"emails\": ";
  if (entries.empty()) {
    // With no entries emailsAbsent picks null or []; when there are entries it has no effect.
    buf += emailsAbsent ? "null" : "[]";
  } else {
    buf += "[\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) buf += ",\n";
      const SnapshotEntry& entry = entries[i];
      if (!entry.email) {
        buf += "    null";
        continue;
      }
      appendRecordHead(buf, *entry.email, entry.marks.uid);
      // Buffers are flushed only between records, so this position plus the bytes already written
      // is the literal's file offset: 1048600 written and at = 120 give offset 1048720.
      const std::size_t at = buf.size();
      // A failing body writer ends the whole write with its error; pieces already handed to write
      // stay written.
      if (auto st = body(*entry.email, buf, placed[i].textBytes); !st) return fail(std::move(st).error());
      placed[i].offset = written + at;
      placed[i].length = buf.size() - at;
      appendRecordTail(buf, *entry.email, entry.marks);
      // The check follows a whole record, so a piece may pass kWriteChunk by one record, and a
      // body larger than the chunk goes out in one piece.
      if (buf.size() >= kWriteChunk) {
        if (auto st = flush(); !st) return fail(std::move(st).error());
      }
    }
    buf += "\n  ]";
  }
  buf += ",\n  \"next_uid\": ";
  appendUint(buf, nextUID);
  buf += "\n}";
  // After this last flush written is the file's whole length.
  if (auto st = flush(); !st) return fail(std::move(st).error());
  return written;
}

// Marks come from each Email's own UID, Read, Deleted and Flags; a null pointer becomes an entry
// with no email, written as null. The writer appends every piece to out, and the placed list is
// not used.
Result<std::string> encodeMailbox(const EmailList& emails, bool emailsAbsent, uint32_t nextUID) {
  std::vector<SnapshotEntry> entries;
  entries.reserve(emails.size());
  for (const auto& e : emails) {
    if (!e) {
      entries.push_back({});
      continue;
    }
    entries.push_back(SnapshotEntry{e, MessageMarks{e->UID, e->Read, e->Deleted, e->Flags}});
  }
  std::string out;
  std::vector<PlacedBody> placed;
  auto written = writeMailbox(
      [&](std::span<const std::string_view> parts) -> Status {
        for (auto p : parts) out += p;
        return {};
      },
      entries, emailsAbsent, nextUID,
      [](const Email& e, std::string& buf, std::optional<uint64_t>& textBytes) {
        return e.appendBodyLiteral(buf, textBytes);
      },
      placed);
  if (!written) return fail(std::move(written).error());
  return out;
}

}  // namespace pw::store
