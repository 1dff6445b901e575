// Reading the mailbox file with simdjson (the only file that includes it: its
// header is slow to compile). Trusts nothing: see mailbox_json.h.
#include <simdjson.h>

#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "store/mailbox_json.h"

namespace pw::store {

static_assert(kDecodePadding >= simdjson::SIMDJSON_PADDING);

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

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

Unexpected typeError(element v, std::string_view field, std::string_view want) {
  return failf("json: cannot unmarshal {} into field {} of type {}", typeName(v.type()), field, want);
}

// Member names match without regard to ASCII letter case.
bool keyIs(std::string_view key, std::string_view name) {
  return key.size() == name.size() && (key == name || equalFold(key, name));
}

Status readString(element v, std::string_view field, std::string& out) {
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
      int64_t i = v.get_int64().value_unsafe();
      if (i < 0 || static_cast<uint64_t>(i) > kMax) break;
      out = static_cast<uint32_t>(i);
      return {};
    }
    case element_type::UINT64: break;  // larger than any int64: out of range
    case element_type::DOUBLE: break;  // fraction or exponent
    default: return typeError(v, field, "uint32");
  }
  return failf("json: cannot unmarshal number into field {} of type uint32", field);
}

Status readDate(element v, Time& out) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return fail("Time.UnmarshalJSON: input is not a JSON string");
  auto t = parseRFC3339(s);
  if (!t) return fail(t.error());
  // 0001-01-01T00:00:00Z is how the zero time is written.
  constexpr int64_t kZeroSec = -62135596800;
  if (t->sec == kZeroSec && t->nsec == 0 && t->offset == 0) {
    out = Time{};
  } else {
    out = std::move(*t);
  }
  return {};
}

Status readStringList(element v, std::string_view field, OptionalList<std::string>& out) {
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
    if (auto st = readAttachment(item, a); !st) return st;
    list.push_back(std::move(a));
  }
  out = std::move(list);
  return {};
}

// One message member; unknown names are ignored.
Status readEmailMember(std::string_view k, element v, Email& e) {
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
      if (keyIs(k, "body")) return readString(v, "body", e.Body);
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
  if (v.is_null()) return EmailPtr{};
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return typeError(v, "emails", "Email");
  auto e = std::make_shared<Email>();
  for (auto field : obj) {
    if (auto st = readEmailMember(field.key, field.value, *e); !st) return fail(std::move(st).error());
  }
  return e;
}

Result<DecodedMailbox> readMailbox(element root) {
  DecodedMailbox mb;
  if (root.is_null()) return mb;
  simdjson::dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return typeError(root, "mailbox", "Mailbox");
  for (auto field : obj) {
    std::string_view k = field.key;
    element v = field.value;
    if (keyIs(k, "emails")) {
      if (v.is_null()) {
        mb.emails.clear();
        mb.emailsAbsent = true;
        continue;
      }
      simdjson::dom::array arr;
      if (v.get_array().get(arr) != simdjson::SUCCESS) return typeError(v, "emails", "[]Email");
      EmailList list;
      list.reserve(arr.size());
      for (element item : arr) {
        auto e = readEmail(item);
        if (!e) return fail(std::move(e).error());
        list.push_back(std::move(*e));
      }
      mb.emails = std::move(list);
      mb.emailsAbsent = false;
    } else if (keyIs(k, "next_uid")) {
      if (auto st = readUint32(v, "next_uid", mb.nextUID); !st) return fail(std::move(st).error());
    }
  }
  return mb;
}

// Each byte that does not belong to a valid UTF-8 sequence becomes U+FFFD, as
// the encoder does, so that a file written by another tool reads the same way.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8 + kDecodePadding);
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
    auto cont = [&](int i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
      n = cont(1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      n = p + 1 < end && p[1] >= lo && p[1] <= hi && cont(2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      n = p + 1 < end && p[1] >= lo && p[1] <= hi && cont(2) && cont(3) ? 4 : 0;
    }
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
// fault per 4 KiB touched, which for a large mailbox costs more than the
// parsing itself. A few parsers are kept for reuse, none larger than needed
// for kMaxPooledBytes documents.
class ParserPool {
 public:
  static constexpr std::size_t kMaxPooled = 2;
  static constexpr std::size_t kMaxPooledBytes = std::size_t{128} << 20;

  std::unique_ptr<simdjson::dom::parser> take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return std::make_unique<simdjson::dom::parser>(kMaxMailboxFileBytes);
  }

  void give(std::unique_ptr<simdjson::dom::parser> p) {
    if (p->capacity() > kMaxPooledBytes) return;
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
  std::unique_ptr<simdjson::dom::parser> p = parsers().take();
  ~PooledParser() { parsers().give(std::move(p)); }
};

Result<DecodedMailbox> decode(const char* data, std::size_t size, std::size_t capacity) {
  if (size > kMaxMailboxFileBytes) return failf("json: document larger than {} bytes", kMaxMailboxFileBytes);
  PooledParser pooled;
  simdjson::dom::parser& parser = *pooled.p;
  bool padded = capacity >= size + simdjson::SIMDJSON_PADDING;
  element root;
  auto err = parser.parse(reinterpret_cast<const uint8_t*>(data), size, !padded).get(root);
  if (err == simdjson::UTF8_ERROR) {
    std::string clean = replaceInvalidUtf8(std::string_view(data, size));
    err = parser.parse(clean.data(), clean.size(), clean.capacity() < clean.size() + simdjson::SIMDJSON_PADDING)
              .get(root);
    if (err) return failf("json: {}", simdjson::error_message(err));
    return readMailbox(root);
  }
  if (err) return failf("json: {}", simdjson::error_message(err));
  return readMailbox(root);
}

}  // namespace

Result<DecodedMailbox> decodeMailbox(const std::string& json) {
  return decode(json.data(), json.size(), json.capacity());
}

Result<DecodedMailbox> decodeMailbox(std::string_view json) { return decode(json.data(), json.size(), 0); }

}  // namespace pw::store
