// Reading the mailbox file with simdjson (the only file that includes it: its
// header is slow to compile). Trusts nothing: see mailbox_json.h.
#include <simdjson.h>

#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "store/mailbox_json.h"
#include "store/mailbox_scan.h"

namespace pw::store {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Names a value's JSON kind for error messages; the three numeric kinds all read as "number", and
// any kind not listed falls through to "value".
const char* typeName(element_type t) {
  switch (t) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

// For example, a string found where a bool is wanted under "read" gives "json: cannot unmarshal
// string into field read of type bool".
Unexpected typeError(element v, std::string_view field, std::string_view want) {
  return failf("json: cannot unmarshal {} into field {} of type {}", typeName(v.type()), field, want);
}

// Member names match without regard to ASCII letter case.
bool keyIs(std::string_view key, std::string_view name) {
  // The size check turns away most names before the case-folding comparison, and the exact
  // comparison is a quick path for names already in the expected case.
  return key.size() == name.size() && (key == name || equalFold(key, name));
}

Status readString(element v, std::string_view field, std::string& out) {
  // A null value leaves `out` as it was instead of clearing it. readBool, readUint32 and readDate
  // do the same.
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return typeError(v, field, "string");
  out.assign(s.data(), s.size());
  return {};
}

Status readBool(element v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (v.get_bool().get(out) != simdjson::SUCCESS) return typeError(v, field, "bool");
  return {};
}

// An integer literal in 0..4294967295; fractions, exponents and signs fail.
Status readUint32(element v, std::string_view field, uint32_t& out) {
  if (v.is_null()) return {};
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  switch (v.type()) {
    case element_type::INT64: {
      // value_unsafe is reached only after the switch has confirmed INT64. For example, 7 is
      // stored, while -1 and 4294967296 both break to the error below.
      int64_t i = v.get_int64().value_unsafe();
      if (i < 0 || static_cast<uint64_t>(i) > kMax) break;
      out = static_cast<uint32_t>(i);
      return {};
    }
    case element_type::UINT64: break;  // larger than any int64: out of range
    case element_type::DOUBLE: break;  // fraction or exponent
    default: return typeError(v, field, "uint32");
  }
  // Every break above ends here. Negative, too large and fractional numbers all get this one
  // message, which always says "number".
  return failf("json: cannot unmarshal number into field {} of type uint32", field);
}

Status readDate(element v, Time& out) {
  if (v.is_null()) return {};
  std::string_view s;
  // Unlike the other readers, a non-string value gets a fixed message that does not name the
  // field.
  if (v.get_string().get(s) != simdjson::SUCCESS) return fail("Time.UnmarshalJSON: input is not a JSON string");
  auto t = parseRFC3339(s);
  if (!t) return fail(t.error());
  // 0001-01-01T00:00:00Z is how the zero time is written.
  constexpr int64_t kZeroSec = -62135596800;
  // Only an exact match maps to a default Time. Any nanoseconds or a nonzero offset keep the
  // parsed value, even if the instant is the same.
  if (t->sec == kZeroSec && t->nsec == 0 && t->offset == 0) {
    out = Time{};
  } else {
    out = std::move(*t);
  }
  return {};
}

Status readStringList(element v, std::string_view field, OptionalList<std::string>& out) {
  // A null value resets the list to absent, while an empty array gives a present but empty list,
  // so the two stay distinct.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  simdjson::dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return typeError(v, field, "[]string");
  std::vector<std::string> list;
  list.reserve(arr.size());
  for (element item : arr) {
    std::string s;
    // A null item adds an empty string, and any non-string item fails the whole list, leaving
    // `out` untouched.
    if (auto st = readString(item, field, s); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

Status readAttachment(element v, EmailAttachment& a) {
  if (v.is_null()) return {};
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return typeError(v, "attachments", "EmailAttachment");
  // Members are applied in order, so a repeated key overwrites the earlier one. A failure returns
  // with the members read so far already written into `a`.
  for (auto field : obj) {
    std::string_view k = field.key;
    Status st;
    if (keyIs(k, "filename"))
      st = readString(field.value, "filename", a.Filename);
    else if (keyIs(k, "content_type"))
      st = readString(field.value, "content_type", a.ContentType);
    else if (keyIs(k, "content_id"))
      st = readString(field.value, "content_id", a.ContentID);
    else if (keyIs(k, "size"))
      st = readUint32(field.value, "size", a.Size);
    // `st` starts as success, so an unknown member name passes and is skipped.
    if (!st) return st;
  }
  return {};
}

Status readAttachments(element v, OptionalList<EmailAttachment>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  simdjson::dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return typeError(v, "attachments", "[]EmailAttachment");
  std::vector<EmailAttachment> list;
  list.reserve(arr.size());
  for (element item : arr) {
    EmailAttachment a;
    // A null item is kept as a default attachment, not dropped.
    if (auto st = readAttachment(item, a); !st) return st;
    list.push_back(std::move(a));
  }
  out = std::move(list);
  return {};
}

// One message member; unknown names are ignored.
Status readEmailMember(std::string_view k, element v, Email& e) {
  // Switching on length first leaves at most four candidate names per key before any case-folding
  // comparison. Keys of any other length are ignored.
  switch (k.size()) {
    case 2:
      if (keyIs(k, "id")) return readString(v, "id", e.ID);
      if (keyIs(k, "to")) return readStringList(v, "to", e.To);
      break;
    case 3:
      if (keyIs(k, "uid")) return readUint32(v, "uid", e.UID);
      break;
    case 4:
      if (keyIs(k, "from")) return readString(v, "from", e.From);
      if (keyIs(k, "body")) {
        std::string text;
        if (auto st = readString(v, "body", text); !st) return st;
        // The body goes through setBody, not a direct field write; when reading from a file,
        // element() may later give it a stored place with placeBody.
        e.setBody(std::move(text));
        return {};
      }
      if (keyIs(k, "date")) return readDate(v, e.Date);
      if (keyIs(k, "read")) return readBool(v, "read", e.Read);
      if (keyIs(k, "size")) return readUint32(v, "size", e.Size);
      break;
    case 5:
      if (keyIs(k, "flags")) return readStringList(v, "flags", e.Flags);
      break;
    case 7:
      if (keyIs(k, "subject")) return readString(v, "subject", e.Subject);
      if (keyIs(k, "deleted")) return readBool(v, "deleted", e.Deleted);
      break;
    case 9:
      if (keyIs(k, "body_type")) return readString(v, "body_type", e.BodyType);
      break;
    case 10:
      if (keyIs(k, "message_id")) return readString(v, "message_id", e.MessageID);
      break;
    case 11:
      if (keyIs(k, "attachments")) return readAttachments(v, e.Attachments);
      break;
    case 12:
      if (keyIs(k, "content_type")) return readString(v, "content_type", e.ContentType);
      break;
    case 15:
      if (keyIs(k, "has_attachments")) return readBool(v, "has_attachments", e.HasAttach);
      break;
    default: break;
  }
  return {};
}

Result<EmailPtr> readEmail(element v) {
  // A null array item yields a null EmailPtr, and element() still pushes it into the list.
  if (v.is_null()) return EmailPtr{};
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return typeError(v, "emails", "Email");
  auto e = std::make_shared<Email>();
  for (auto field : obj) {
    // The first bad member fails the whole message, and the partly filled Email is dropped.
    if (auto st = readEmailMember(field.key, field.value, *e); !st) return fail(std::move(st).error());
  }
  return e;
}

// Each byte that does not belong to a valid UTF-8 sequence becomes U+FFFD, as
// the encoder does, so that a file written by another tool reads the same way.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  // A replaced byte grows from one byte to three, so extra room is reserved. The padding lets
  // parseDocument parse the result in place without another copy.
  out.reserve(s.size() + s.size() / 8 + simdjson::SIMDJSON_PADDING);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    int n = 0;
    // cont(i) checks that byte i exists and has the form 10xxxxxx. The end check keeps a sequence
    // cut short by the end of input from being read past it.
    auto cont = [&](int i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    // C0 and C1 can only start overlong two-byte forms, and F5..FF never start a sequence. These
    // bytes, like stray continuation bytes, leave n at 0.
    if (c >= 0xC2 && c <= 0xDF) {
      n = cont(1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // The second-byte range is narrowed for E0 (overlong forms) and ED (UTF-16 surrogates). F0
      // and F4 are narrowed the same way on the next line, against overlong forms and code points
      // past U+10FFFF.
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      n = p + 1 < end && p[1] >= lo && p[1] <= hi && cont(2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      n = p + 1 < end && p[1] >= lo && p[1] <= hi && cont(2) && cont(3) ? 4 : 0;
    }
    // Only the lead byte is replaced, and scanning resumes at the next byte. For example, E2 82
    // 'A' gives U+FFFD for E2, a second U+FFFD for the lone 82, then 'A'.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      p += n;
    }
  }
  return out;
}

// Parsers keep their buffers between documents; fresh buffers cost a page
// fault per 4 KiB touched. A load parses one record at a time, so one small
// parser serves a whole file; a parser grown by a large document (a journal
// record of a large message) is let go after it, since its buffers take
// about twelve bytes per byte of its capacity.
class ParserPool {
 public:
  // At most two idle parsers are kept; any parser given back beyond that is destroyed.
  static constexpr std::size_t kMaxPooled = 2;
  static constexpr std::size_t kMaxPooledCapacity = std::size_t{64} << 10;

  std::unique_ptr<simdjson::dom::parser> take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    // The pool is empty here, so a new parser is made, limited to kMaxScanPieceBytes; larger
    // documents fail to parse. The lock is released before the allocation.
    return std::make_unique<simdjson::dom::parser>(kMaxScanPieceBytes);
  }

  void give(std::unique_ptr<simdjson::dom::parser> p) {
    // A parser grown past 64 KiB is destroyed here, without taking the lock.
    if (p->capacity() > kMaxPooledCapacity) return;
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxPooled) free_.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<simdjson::dom::parser>> free_;
};

ParserPool& parsers() {
  static ParserPool pool;
  return pool;
}

struct PooledParser {
  // The parser is taken when a PooledParser is built and handed back when it is destroyed, so each
  // Decoder uses one parser for its whole life.
  std::unique_ptr<simdjson::dom::parser> p = parsers().take();
  ~PooledParser() { parsers().give(std::move(p)); }
};

// Parses one document (a record, a member's value) into `root`; bytes that
// are not UTF-8 are read as U+FFFD. `clean` keeps the repaired copy alive.
Status parseDocument(simdjson::dom::parser& parser, std::string_view json, std::string& clean, element& root) {
  // Valid input is copied too, because parsing in place needs padding past the end. The reserve
  // guarantees that padding, which is why the first parse passes false for realloc.
  clean.assign(json);
  clean.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  auto err = parser.parse(clean.data(), clean.size(), false).get(root);
  if (err == simdjson::UTF8_ERROR) {
    clean = replaceInvalidUtf8(json);
    // replaceInvalidUtf8 reserved padding, so the capacity check normally passes false. simdjson
    // is asked to copy only if that padding is missing.
    err = parser.parse(clean.data(), clean.size(), clean.capacity() < clean.size() + simdjson::SIMDJSON_PADDING)
              .get(root);
  }
  // Other errors, including a failure on the repaired text, are returned with simdjson's own
  // message.
  if (err) return failf("json: {}", simdjson::error_message(err));
  return {};
}

// Builds the mailbox from what the scanner hands over.
class Decoder : public MailboxScanner::Sink {
 public:
  explicit Decoder(std::shared_ptr<const fs::ReadOnlyFile> file) : file_(std::move(file)) {}

  // Only a null root is accepted here; any other value is a type error naming Mailbox.
  Status root(std::string_view json) override {
    simdjson::dom::element v;
    if (auto st = parseDocument(*parser_.p, json, clean_, v); !st) return st;
    if (v.is_null()) return {};
    return typeError(v, "mailbox", "Mailbox");
  }

  // When `array` is true, the emails arrive one by one through element(). Otherwise the value must
  // be null, and emailsAbsent stays true.
  Status emails(bool array, std::string_view json) override {
    out.emails.clear();
    out.emailsAbsent = !array;
    if (array) return {};
    simdjson::dom::element v;
    if (auto st = parseDocument(*parser_.p, json, clean_, v); !st) return st;
    if (v.is_null()) return {};
    return typeError(v, "emails", "[]Email");
  }

  Status element(std::string_view json, const std::optional<BodySpan>& body) override {
    simdjson::dom::element v;
    if (auto st = parseDocument(*parser_.p, json, clean_, v); !st) return st;
    auto e = readEmail(v);
    if (!e) return fail(std::move(e).error());
    // decodeMailbox builds the Decoder with a null file, so a body is placed by offset only when
    // decoding from a file. The stored body shares the file to read its text later.
    if (*e && body && file_ && body->length > 2) {  // an empty text needs no place
      auto b = std::make_shared<StoredBody>();
      b->file = file_;
      b->offset = body->offset;
      b->length = body->length;
      b->textBytes = body->textBytes;
      b->canonical = body->canonical;
      (*e)->placeBody(std::move(b));
    }
    out.emails.push_back(std::move(*e));
    return {};
  }

  Status member(std::string_view name, std::string_view json) override {
    simdjson::dom::element v;
    if (auto st = parseDocument(*parser_.p, json, clean_, v); !st) return st;
    // Every member's value is parsed, so malformed JSON still fails, but only next_uid is kept.
    if (keyIs(name, "next_uid")) return readUint32(v, "next_uid", out.nextUID);
    return {};
  }

  DecodedMailbox out;

 private:
  std::shared_ptr<const fs::ReadOnlyFile> file_;
  PooledParser parser_;
  std::string clean_;
};

// The size of the pieces a file is read in.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;

}  // namespace

Result<DecodedMailbox> decodeMailbox(std::string_view json) {
  // The whole text is fed at once, with no file behind the decoder.
  Decoder decoder(nullptr);
  MailboxScanner scanner(decoder, /*keepBodies=*/true);
  if (auto st = scanner.feed(json); !st) return fail(std::move(st).error());
  if (auto st = scanner.finish(); !st) return fail(std::move(st).error());
  return std::move(decoder.out);
}

// The file is read in 1 MiB pieces from offset 0 until a read returns zero bytes. bytesRead is
// written only on success, as the total number of bytes fed.
Result<DecodedMailbox> decodeMailboxFile(const std::shared_ptr<const fs::ReadOnlyFile>& file, uint64_t& bytesRead) {
  Decoder decoder(file);
  MailboxScanner scanner(decoder, /*keepBodies=*/false);
  // One buffer is reused for every read, and readAt's count says how much of it holds data.
  std::string chunk(kReadChunk, '\0');
  uint64_t offset = 0;
  for (;;) {
    auto n = file->readAt(offset, chunk);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    if (auto st = scanner.feed(std::string_view(chunk.data(), *n)); !st) return fail(std::move(st).error());
    offset += *n;
  }
  if (auto st = scanner.finish(); !st) return fail(std::move(st).error());
  bytesRead = offset;
  return std::move(decoder.out);
}

}  // namespace pw::store
