/*
 * Builds journal records and their payloads, and splits journal bytes back into records.
 * encodeJournalRecord puts a header carrying kind, length and CRC-32 in front of a payload. The
 * payload builders emit small documents in the mailbox file's layout, so decodeJournalRecord can
 * read them with decodeMailbox. parseJournal walks records from offset zero and stops at the first
 * one that is not whole and sound, calling the stop torn or corrupt. Journal::open wraps the
 * append file in a shared pointer, so a flush can hold the file after the owner's lock is
 * released.
 */
#include "store/journal.h"

#include <zlib.h>

#include <charconv>

#include "base/log.h"

namespace pw::store {

namespace {

// "J A 4294967296 0123abcd\n" and a little spare: a header longer than this is damaged.
constexpr std::size_t kMaxHeaderBytes = 48;

uint32_t checksum(std::string_view payload) {
  // zlib's initial value comes from crc32 with a null buffer; the running value is then fed in
  // pieces of at most 2^30 bytes because a uInt length may be 32 bits, so a 3 GiB payload takes
  // three calls.
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed large payloads in pieces.
  while (!payload.empty()) {
    const std::size_t n = std::min<std::size_t>(payload.size(), 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(n));
    payload.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

bool validKind(char c) { return c == 'A' || c == 'M' || c == 'R'; }

struct Header {
  JournalKind kind;
  uint64_t length;
  uint32_t crc;
};

// Parses "J <kind> <length> <crc>" (the line without its LF).
bool parseHeader(std::string_view line, Header& h) {
  // The kind byte is checked against A, M and R before the cast, so no other value ever reaches
  // JournalKind.
  if (line.size() < 6 || line[0] != 'J' || line[1] != ' ' || !validKind(line[2]) || line[3] != ' ') return false;
  h.kind = static_cast<JournalKind>(line[2]);
  line.remove_prefix(4);
  // Only the form the writer makes: a length without leading zeros, eight
  // lower-case hex digits.
  auto sp = line.find(' ');
  // Rejects an empty length and leading zeros: "0" passes because sp is 1, but "007" fails.
  if (sp == std::string_view::npos || sp == 0 || (sp > 1 && line[0] == '0')) return false;
  auto [p1, e1] = std::from_chars(line.data(), line.data() + sp, h.length);
  // The cap keeps recordEnd small enough that the sums in parseJournal cannot overflow.
  if (e1 != std::errc() || p1 != line.data() + sp || h.length > kMaxJournalBytes) return false;
  std::string_view hex = line.substr(sp + 1);
  // from_chars would also take upper-case digits; this check limits the crc to the writer's form,
  // so "0123ABCD" is refused.
  if (hex.size() != 8 || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  auto [p2, e2] = std::from_chars(hex.data(), hex.data() + hex.size(), h.crc, 16);
  return e2 == std::errc() && p2 == hex.data() + hex.size();
}

// Also true for an empty view, so a zero-filled or empty tail counts as torn.
bool allZero(std::string_view s) { return s.find_first_not_of('\0') == std::string_view::npos; }

void appendIdObject(std::string& out, std::string_view id) {
  // The object is left open: callers append their fields and the closing brace.
  out += "{\"id\": ";
  appendJsonString(out, id);
}

}  // namespace

std::string journalPath(std::string_view dataDir, std::string_view address) {
  return fmt::format("{}/{}{}", dataDir, address, kJournalSuffix);
}

std::string encodeJournalRecord(JournalKind kind, std::string_view payload) {
  // For example, kind M with payload "abc" gives "J M 3 " followed by eight hex digits and LF,
  // then "abc" and a final LF.
  std::string out = fmt::format("J {} {} {:08x}\n", static_cast<char>(kind), payload.size(), checksum(payload));
  out.reserve(out.size() + payload.size() + 1);
  out.append(payload);
  out.push_back('\n');
  return out;
}

std::string addPayload(const Email& email, std::string_view bodyLiteral, uint32_t nextUID) {
  // The layout of a whole mailbox file that holds this one record.
  std::string out = "{\n  \"emails\": [\n";
  appendRecord(out, email, MessageMarks{email.UID, email.Read, email.Deleted, email.Flags}, bodyLiteral);
  out += "\n  ],\n  \"next_uid\": ";
  out += std::to_string(nextUID);
  out += "\n}";
  return out;
}

std::string marksPayload(const std::vector<MarksOf>& changed) {
  std::string out = "{\"emails\": [";
  bool first = true;
  for (const auto& c : changed) {
    if (!first) out += ", ";
    first = false;
    appendIdObject(out, c.id);
    out += c.marks->read ? ", \"read\": true" : ", \"read\": false";
    out += c.marks->deleted ? ", \"deleted\": true, \"flags\": " : ", \"deleted\": false, \"flags\": ";
    if (!c.marks->flags) {
      out += "null";
    } else {
      out.push_back('[');
      for (std::size_t i = 0; i < c.marks->flags->size(); ++i) {
        if (i > 0) out += ", ";
        appendJsonString(out, (*c.marks->flags)[i]);
      }
      out.push_back(']');
    }
    out.push_back('}');
  }
  // Only add payloads carry a real next_uid; marks and remove payloads always write 0.
  out += "], \"next_uid\": 0}";
  return out;
}

std::string removePayload(const std::vector<std::string_view>& ids) {
  std::string out = "{\"emails\": [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    appendIdObject(out, ids[i]);
    out.push_back('}');
  }
  out += "], \"next_uid\": 0}";
  return out;
}

ParsedJournal parseJournal(std::string_view bytes) {
  ParsedJournal out;
  std::size_t pos = 0;
  auto stop = [&](ParsedJournal::End end, std::string problem) {
    out.end = end;
    out.problem = std::move(problem);
    out.validBytes = pos;
    return out;
  };
  while (pos < bytes.size()) {
    std::string_view rest = bytes.substr(pos);
    // The LF is searched for only in the first kMaxHeaderBytes bytes, so a longer first line
    // counts as a damaged header.
    const std::size_t nl = rest.substr(0, kMaxHeaderBytes).find('\n');
    if (nl == std::string_view::npos) {
      // No whole header: cut short by a crash, unless more lines follow.
      const bool more = rest.find('\n') != std::string_view::npos && !allZero(rest);
      return stop(more ? ParsedJournal::End::Corrupt : ParsedJournal::End::Torn, "record header incomplete or damaged");
    }
    Header h{};
    if (!parseHeader(rest.substr(0, nl), h)) {
      const bool torn = allZero(rest);
      return stop(torn ? ParsedJournal::End::Torn : ParsedJournal::End::Corrupt, "record header damaged");
    }
    // Measured from pos: header line, its LF, the payload, then the closing LF. With nl 14 and
    // length 3, the record is 19 bytes.
    const uint64_t recordEnd = nl + 1 + h.length + 1;
    if (recordEnd > rest.size()) return stop(ParsedJournal::End::Torn, "record cut short");
    std::string_view payload = rest.substr(nl + 1, h.length);
    const bool sound = rest[recordEnd - 1] == '\n' && checksum(payload) == h.crc;
    if (!sound) {
      // A bad record counts as torn only if it ends exactly at the end of the bytes; any byte
      // after it makes it corrupt.
      const bool last = recordEnd == rest.size();
      return stop(last ? ParsedJournal::End::Torn : ParsedJournal::End::Corrupt, "record checksum mismatch");
    }
    // Payload views point into `bytes`, which must outlive the result; offset lets a caller cut
    // back to this record.
    out.records.push_back(JournalRecord{h.kind, payload, pos});
    pos += recordEnd;
  }
  out.validBytes = pos;
  return out;
}

Result<JournalChange> decodeJournalRecord(const JournalRecord& record) {
  auto decoded = decodeMailbox(record.payload);
  if (!decoded) return fail(std::move(decoded).error());
  JournalChange change{record.kind, {}, decoded->nextUID};
  change.emails.reserve(decoded->emails.size());
  for (auto& e : decoded->emails) {
    if (!e) return fail("null message in journal record");
    change.emails.push_back(std::move(e));
  }
  // An add is applied by taking its first message, so any count other than one is refused.
  if (record.kind == JournalKind::Add && change.emails.size() != 1) return fail("add record without one message");
  return change;
}

Result<std::unique_ptr<Journal>> Journal::open(const std::string& path) {
  auto file = fs::AppendFile::open(path);
  if (!file) return fail(std::move(file).error());
  // The constructor is private, so the object is made with new and then wrapped.
  return std::unique_ptr<Journal>(new Journal(std::shared_ptr<fs::AppendFile>(std::move(*file))));
}

}  // namespace pw::store
