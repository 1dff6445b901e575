/*
 * A push parser for the mailbox file. feed takes the file in pieces cut anywhere, and a state
 * machine walks the top-level object, handing each finished value to the Sink: a root value that
 * is not an object, the "emails" value or each element of its array, and every other member with
 * its name. collect gathers a value's bytes in buf_ across pieces while tracking depth and
 * strings. When bodies are not kept, an element's string "body" value enters buf_ as "", and
 * scanBody records its place, its text length and whether it is byte for byte what the encoder
 * writes. finish must follow the last piece.
 */
#include "store/mailbox_scan.h"

#include <simdjson.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "base/utf8.h"
#include "store/mailbox_json.h"

namespace pw::store {

namespace {

// JSON's four whitespace bytes only.
bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Only the first byte is checked; the bytes after it are not validated here.
bool startsValue(char c) {
  return c == '"' || c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// The first byte in [p, end) that is a quote, a backslash or a control
// character; `end` when there is none.
const char* stringStop(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i controlMax = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // For unsigned bytes min(v, 0x1F) equals v exactly when v is at most 0x1F, which marks the
    // control bytes.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, controlMax), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    // movemask gives one bit per byte and ctz the lowest set bit, the first stop in the 16 bytes.
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

// As stringStop, in a body literal: also stops at the bytes the encoder
// never writes raw (<, >, &) and at 0xE2, which starts U+2028 and U+2029.
const char* bodyStop(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  const __m128i controlMax = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, controlMax), v);
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2)));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    // Any 0xE2 stops the scan, not only U+2028 and U+2029; scanBody sorts them out.
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0xE2) break;
    ++p;
  }
  return p;
}

// True when the encoder writes the character `cp` as a \u escape.
bool escapedAsU(uint32_t cp) {
  const bool shortForm = cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t';
  return (cp < 0x20 && !shortForm) || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only called for values below 0x10000 that are not surrogates, so three bytes is the most.
std::size_t utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3; }

// The length of the UTF-8 sequence that `lead` starts (1 for a byte that
// starts none: the validator refuses it).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Where the UTF-8 sequence that `s` ends in starts when `s` cuts it short;
// s.size() when `s` ends whole.
std::size_t incompleteTail(std::string_view s) {
  // Steps back over up to three continuation bytes to the lead. For "ab" then E4 B8, back 2 finds
  // E4, which needs 3 bytes, so 2 is returned; an ASCII byte or a complete sequence gives
  // s.size().
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    if (b >= 0xC0 && sequenceLength(b) > back) return s.size() - back;
    break;
  }
  return s.size();
}

// A member name as the decoder reads it: escapes decoded (a name the
// scanner cut at kMaxScanNameBytes is compared as it is, and never matches).
std::string decodeName(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A backslash that ends the name is kept as it is.
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    const char c = raw[++i];
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        std::size_t j = 0;
        for (; j < 4 && i + 1 + j < raw.size() && hexDigit(raw[i + 1 + j]) >= 0; ++j) {
          cp = cp * 16 + static_cast<uint32_t>(hexDigit(raw[i + 1 + j]));
        }
        if (j < 4) return std::string(raw);  // not a name we look for
        i += 4;
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else {
          out.push_back('\x01');  // no name we look for holds other letters
        }
        break;
      }
      default: out.push_back(c);
    }
  }
  return out;
}

bool nameIs(std::string_view raw, bool escaped, std::string_view want) {
  if (!escaped) return raw.size() == want.size() && equalFold(raw, want);
  const std::string decoded = decodeName(raw);
  return decoded.size() == want.size() && equalFold(decoded, want);
}

}  // namespace

// With keepBodies false, element body strings are left in the file and only their place is
// reported.
MailboxScanner::MailboxScanner(Sink& sink, bool keepBodies) : sink_(sink), keepBodies_(keepBodies) {}

Status MailboxScanner::fail(std::string_view what, const char* at) const {
  // The error carries the file offset of `at` as offsetOf gives it.
  return failf("json: {} at offset {}", what, offsetOf(at));
}

Status MailboxScanner::tooLarge() const {
  return failf("json: a message record or member larger than {} bytes", kMaxScanPieceBytes);
}

void MailboxScanner::nameBytes(std::string& name, bool& escaped, std::string_view bytes) {
  if (bytes.find('\\') != std::string_view::npos) escaped = true;
  // room is how many more bytes fit below kMaxScanNameBytes + 1, and zero once the name is that
  // long; a cut name is thus longer than the limit. The escaped flag still sees every byte, cut or
  // not.
  const std::size_t room = kMaxScanNameBytes + 1 - std::min(name.size(), kMaxScanNameBytes + 1);
  name.append(bytes.substr(0, room));
}

// Clears every per-value field; c is not consumed, collect reads it again. Numbers, true, false
// and null are scalars. Only an object element of the emails array is searched for a body member,
// and only when bodies are not kept.
void MailboxScanner::startValue(char c, Target target) {
  buf_.clear();
  target_ = target;
  done_ = false;
  scalar_ = c != '"' && c != '{' && c != '[';
  depth_ = 0;
  inString_ = false;
  escape_ = false;
  elementObject_ = target == Target::kElement && c == '{' && !keepBodies_;
  expectName_ = false;
  inName_ = false;
  afterBodyName_ = false;
  inBody_ = false;
  body_.reset();
}

void MailboxScanner::checkUtf8(const char* from, const char* to, bool last) {
  // Once a bad byte is seen the rest of the literal is not checked.
  if (utf8Bad_) return;
  std::string_view piece(from, static_cast<std::size_t>(to - from));
  // A sequence cut at the end of the last piece waits in utf8Carry_ and is completed from the
  // front of this one; with last set, a carry still short marks the literal bad.
  if (!utf8Carry_.empty()) {
    const std::size_t want = sequenceLength(static_cast<unsigned char>(utf8Carry_[0]));
    const std::size_t take = std::min(want - utf8Carry_.size(), piece.size());
    utf8Carry_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (utf8Carry_.size() < want) {
      if (last) utf8Bad_ = true;
      return;
    }
    if (!simdjson::validate_utf8(utf8Carry_.data(), utf8Carry_.size())) utf8Bad_ = true;
    utf8Carry_.clear();
  }
  // Unless this is the last part of the literal, a cut sequence at its end is kept back for the
  // next piece.
  const std::size_t whole = last ? piece.size() : incompleteTail(piece);
  if (!simdjson::validate_utf8(piece.data(), whole)) utf8Bad_ = true;
  utf8Carry_.assign(piece.substr(whole));
}

Result<const char*> MailboxScanner::scanBody(const char* p, const char* end) {
  // piece is where this call's bytes start, for checkUtf8.
  const char* piece = p;
  if (!e2Tail_.empty()) {
    // The bytes that complete it are only looked at: they are scanned below.
    const std::size_t have = std::min<std::size_t>(3 - e2Tail_.size(), static_cast<std::size_t>(end - p));
    e2Tail_.append(p, have);
    if (e2Tail_.size() == 3) {
      if (e2Tail_[1] == '\x80' && (e2Tail_[2] == '\xA8' || e2Tail_[2] == '\xA9')) foreign_ = true;
      e2Tail_.clear();
    }
  }
  while (p < end) {
    switch (bodyStep_) {
      case BodyStep::kPlain: {
        // Skips every byte that needs no attention.
        p = bodyStop(p, end);
        if (p == end) break;
        const char c = *p;
        if (c == '\\') {
          bodyStep_ = BodyStep::kEscape;
          ++p;
          continue;
        }
        // The encoder always escapes <, > and &, so a raw one means the literal is not the
        // encoder's bytes.
        if (c == '<' || c == '>' || c == '&') {
          foreign_ = true;
          ++p;
          continue;
        }
        if (c == '\xE2') {
          // U+2028 and U+2029 are written escaped. A sequence cut by the end
          // of the piece is completed from the next one.
          if (end - p < 3) {
            e2Tail_.assign(p, end);
            p = end;
            break;
          }
          // Other E2 sequences such as E2 80 94 are fine; only the lead is passed, and its
          // continuation bytes are scanned next.
          if (p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) foreign_ = true;
          ++p;
          continue;
        }
        // bodyStop stops only at the bytes handled above, a quote or a control byte, so anything
        // but the quote is a control byte.
        if (c != '"') return pw::fail(fail("unescaped control character in a string", p).error());
        checkUtf8(piece, p, /*last=*/true);
        // The length counts both quotes, from the opening quote's offset to just past the closing
        // one.
        span_.length = offsetOf(p) + 1 - span_.offset;
        if (utf8Bad_) {
          span_.textBytes.reset();
        } else {
          // saved_ is how much longer the escapes are than their text: "a\nb" is 6 bytes with
          // saved_ 1, so the text is 6 - 2 - 1 = 3 bytes. With bad UTF-8 the length is unknown, as
          // each bad byte reads as a three-byte U+FFFD.
          span_.textBytes = span_.length - 2 - saved_;
        }
        // Canonical only when writing the decoded text again would give these same bytes.
        span_.canonical = !utf8Bad_ && !foreign_;
        e2Tail_.clear();
        body_ = span_;
        inBody_ = false;
        return p + 1;
      }
      case BodyStep::kEscape: {
        const char c = *p;
        if (c == 'u') {
          bodyStep_ = BodyStep::kHex;
          hexDigits_ = 0;
          hexValue_ = 0;
        } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
          // The encoder writes '/' raw, so \/ is not its form; each two-byte escape stands for one
          // byte.
          if (c == '/') foreign_ = true;
          saved_ += 1;
          bodyStep_ = BodyStep::kPlain;
        } else {
          return pw::fail(fail("invalid escape in a string", p).error());
        }
        ++p;
        break;
      }
      case BodyStep::kHex:
      case BodyStep::kLowHex: {
        const int d = hexDigit(*p);
        if (d < 0) return pw::fail(fail("invalid \\u escape in a string", p).error());
        // The encoder writes lowercase hex only.
        if (*p >= 'A' && *p <= 'F') foreign_ = true;
        hexValue_ = hexValue_ * 16 + static_cast<uint32_t>(d);
        ++p;
        // The digits may span pieces; hexDigits_ and hexValue_ carry them.
        if (++hexDigits_ < 4) break;
        const bool low = hexValue_ >= 0xDC00 && hexValue_ <= 0xDFFF;
        if (bodyStep_ == BodyStep::kLowHex) {
          if (!low) return pw::fail(fail("invalid surrogate pair in a string", p).error());
          // Two six-byte escapes stand for one four-byte character.
          saved_ += 12 - 4;  // two escapes, one four-byte character
          foreign_ = true;   // the encoder writes it raw
          bodyStep_ = BodyStep::kPlain;
        } else if (hexValue_ >= 0xD800 && hexValue_ <= 0xDBFF) {
          bodyStep_ = BodyStep::kLowBackslash;
        } else if (low) {
          return pw::fail(fail("invalid surrogate pair in a string", p).error());
        } else {
          saved_ += 6 - utf8Length(hexValue_);
          if (!escapedAsU(hexValue_)) foreign_ = true;
          bodyStep_ = BodyStep::kPlain;
        }
        break;
      }
      case BodyStep::kLowBackslash:
      case BodyStep::kLowU: {
        const char want = bodyStep_ == BodyStep::kLowBackslash ? '\\' : 'u';
        if (*p != want) return pw::fail(fail("invalid surrogate pair in a string", p).error());
        ++p;
        if (bodyStep_ == BodyStep::kLowBackslash) {
          bodyStep_ = BodyStep::kLowU;
        } else {
          bodyStep_ = BodyStep::kLowHex;
          hexDigits_ = 0;
          hexValue_ = 0;
        }
        break;
      }
    }
  }
  // The piece ended inside the literal: its whole sequences are checked and a cut one is carried
  // over.
  checkUtf8(piece, end, /*last=*/false);
  return end;
}

Result<const char*> MailboxScanner::collect(const char* p, const char* end) {
  if (scalar_) {
    const char* q = p;
    while (q < end && !isSpace(*q) && *q != ',' && *q != ']' && *q != '}') ++q;
    buf_.append(p, q);
    // Body bytes never enter buf_, so they do not count against the limit.
    if (buf_.size() > kMaxScanPieceBytes) return pw::fail(tooLarge().error());
    if (q < end) done_ = true;
    return q;
  }
  while (p < end) {
    if (buf_.size() > kMaxScanPieceBytes) return pw::fail(tooLarge().error());
    if (inBody_) {
      auto next = scanBody(p, end);
      if (!next) return next;
      p = *next;
      continue;
    }
    if (inString_) {
      if (escape_) {
        // The byte after a backslash never ends the string.
        if (inName_) nameBytes(elementName_, elementNameEscaped_, std::string_view(p, 1));
        buf_.push_back(*p++);
        escape_ = false;
        continue;
      }
      const char* q = stringStop(p, end);
      buf_.append(p, q);
      if (inName_) nameBytes(elementName_, elementNameEscaped_, std::string_view(p, static_cast<std::size_t>(q - p)));
      p = q;
      if (p == end) break;
      const char c = *p++;
      buf_.push_back(c);
      if (c == '\\') {
        escape_ = true;
        if (inName_) elementNameEscaped_ = true;
        if (inName_) nameBytes(elementName_, elementNameEscaped_, "\\");
      } else if (c == '"') {
        inString_ = false;
        if (inName_) {
          inName_ = false;
          // afterBodyName_ holds until the value of this member starts.
          afterBodyName_ = nameIs(elementName_, elementNameEscaped_, "body");
        }
        // A string that is the whole value ends at its closing quote.
        if (depth_ == 0) {
          done_ = true;
          return p;
        }
      } else if (inName_) {
        nameBytes(elementName_, elementNameEscaped_, std::string_view(&c, 1));
      }
      continue;
    }
    const char c = *p;
    // Only members directly inside the element object are looked at, so a "body" member of a
    // nested object stays in buf_.
    const bool memberLevel = elementObject_ && depth_ == 1;
    // The colon and whitespace between the name and its value pass through here.
    if (memberLevel && afterBodyName_ && c != ':' && !isSpace(c)) {
      // The value of a "body" member: a string stays in the file; anything
      // else is the decoder's (and the last body member counts).
      afterBodyName_ = false;
      if (c == '"') {
        // An empty literal takes the body's place, so the sink still sees a whole member; span_
        // starts at the opening quote.
        buf_ += "\"\"";
        span_ = BodySpan{};
        span_.offset = offsetOf(p);
        inBody_ = true;
        bodyStep_ = BodyStep::kPlain;
        saved_ = 0;
        utf8Bad_ = false;
        foreign_ = false;
        e2Tail_.clear();
        utf8Carry_.clear();
        ++p;
        continue;
      }
      // A body that is not a string drops any string body found earlier and is collected as usual.
      body_.reset();
    }
    buf_.push_back(c);
    ++p;
    switch (c) {
      case '"':
        inString_ = true;
        // A quote begins a name only after '{' or ',' at member level; a quote after the colon
        // begins a value.
        if (memberLevel && expectName_) {
          expectName_ = false;
          inName_ = true;
          elementName_.clear();
          elementNameEscaped_ = false;
        }
        break;
      case '{':
      case '[':
        ++depth_;
        if (depth_ == 1 && elementObject_) expectName_ = true;
        break;
      case '}':
      case ']':
        // The bracket that brings depth back to zero closes the value; the kind of bracket is not
        // matched here.
        if (--depth_ == 0) {
          done_ = true;
          return p;
        }
        break;
      case ',':
        // A comma at member level announces the next member name.
        if (memberLevel) expectName_ = true;
        break;
      default: break;
    }
  }
  return end;
}

// body_ holds a body span only when the element had a string body member; a member name with
// escapes is decoded before the sink sees it.
Status MailboxScanner::valueDone() {
  done_ = false;
  switch (target_) {
    case Target::kRoot: state_ = State::kDone; return sink_.root(buf_);
    case Target::kEmails: state_ = State::kAfterValue; return sink_.emails(false, buf_);
    case Target::kElement: state_ = State::kAfterElement; return sink_.element(buf_, body_);
    case Target::kMember:
      state_ = State::kAfterValue;
      return sink_.member(nameEscaped_ ? decodeName(name_) : name_, buf_);
  }
  return {};
}

Status MailboxScanner::feed(std::string_view bytes) {
  // Error offsets come from chunk_ and base_, and base_ moves past this piece only after all of it
  // is consumed.
  chunk_ = bytes.data();
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  // False at the end of the piece, so the state waits for the next feed.
  auto skipSpace = [&] {
    while (p < end && isSpace(*p)) ++p;
    return p < end;
  };
  while (p < end) {
    switch (state_) {
      case State::kRoot:
        if (!skipSpace()) break;
        // A top-level object is walked member by member; any other value is collected whole as the
        // root.
        if (*p == '{') {
          state_ = State::kFirstKey;
          ++p;
        } else if (startsValue(*p)) {
          startValue(*p, Target::kRoot);
          state_ = State::kRootValue;
        } else {
          return fail("unexpected character", p);
        }
        break;
      case State::kRootValue:
      case State::kMemberValue:
      case State::kInElement: {
        auto next = collect(p, end);
        if (!next) return pw::fail(std::move(next).error());
        p = *next;
        if (done_) {
          if (auto st = valueDone(); !st) return st;
        }
        break;
      }
      case State::kFirstKey:
      case State::kKey:
        if (!skipSpace()) break;
        // '}' is accepted only right after '{', so a trailing comma as in {"a":1,} fails.
        if (*p == '}' && state_ == State::kFirstKey) {
          state_ = State::kDone;
        } else if (*p == '"') {
          name_.clear();
          nameEscaped_ = false;
          nameEscape_ = false;
          state_ = State::kName;
        } else {
          return fail("expected a member name", p);
        }
        ++p;
        break;
      case State::kName: {
        const char* start = p;
        while (p < end) {
          const char c = *p;
          // nameEscape_ keeps a backslash cut at the end of a piece, so an escaped quote never
          // ends the name.
          if (nameEscape_) {
            nameEscape_ = false;
          } else if (c == '\\') {
            nameEscape_ = true;
          } else if (c == '"') {
            break;
          }
          ++p;
        }
        nameBytes(name_, nameEscaped_, std::string_view(start, static_cast<std::size_t>(p - start)));
        if (p < end) {
          state_ = State::kColon;
          ++p;
        }
        break;
      }
      case State::kColon:
        if (!skipSpace()) break;
        if (*p != ':') return fail("expected ':'", p);
        state_ = State::kValue;
        // The name is compared once the colon is seen, in any letter case.
        valueIsEmails_ = nameIs(name_, nameEscaped_, "emails");
        ++p;
        break;
      case State::kValue:
        if (!skipSpace()) break;
        if (!startsValue(*p)) return fail("expected a value", p);
        // An "emails" array is announced with emails(true, {}) and its elements go to the sink one
        // by one; any other "emails" value is collected and given with emails(false, ...).
        if (valueIsEmails_ && *p == '[') {
          if (auto st = sink_.emails(true, {}); !st) return st;
          state_ = State::kFirstElement;
          ++p;
        } else {
          startValue(*p, valueIsEmails_ ? Target::kEmails : Target::kMember);
          state_ = State::kMemberValue;
        }
        break;
      case State::kFirstElement:
      case State::kElement:
        if (!skipSpace()) break;
        // An empty array.
        if (*p == ']' && state_ == State::kFirstElement) {
          state_ = State::kAfterValue;
          ++p;
        } else if (startsValue(*p)) {
          startValue(*p, Target::kElement);
          state_ = State::kInElement;
        } else {
          return fail("expected a value", p);
        }
        break;
      case State::kAfterElement:
        if (!skipSpace()) break;
        if (*p == ',') {
          state_ = State::kElement;
        } else if (*p == ']') {
          state_ = State::kAfterValue;
        } else {
          return fail("expected ',' or ']'", p);
        }
        ++p;
        break;
      case State::kAfterValue:
        if (!skipSpace()) break;
        if (*p == ',') {
          state_ = State::kKey;
        } else if (*p == '}') {
          state_ = State::kDone;
        } else {
          return fail("expected ',' or '}'", p);
        }
        ++p;
        break;
      case State::kDone:
        if (!skipSpace()) break;
        // Only whitespace may follow the closing brace.
        return fail("unexpected content after the end", p);
    }
  }
  base_ += bytes.size();
  return {};
}

Status MailboxScanner::finish() {
  // A root scalar such as 42 at the end of input never met its terminator, so it is delivered
  // here.
  if (state_ == State::kRootValue && scalar_) {
    if (auto st = valueDone(); !st) return st;
  }
  // Any other state than kDone means the input ended early; base_ is then the total bytes fed.
  if (state_ != State::kDone) return failf("json: unexpected end of input at offset {}", base_);
  return {};
}

namespace {

// Decodes the inside of a string literal into `out`. With `prefix`, `inner`
// may be cut anywhere (the start of a literal read for its first bytes): an
// escape or a UTF-8 sequence cut at the end, and anything after an unescaped
// quote, are left out.
Status decodeString(std::string_view inner, bool prefix, std::string& out) {
  out.reserve(out.size() + inner.size());
  // Raw bytes go over as they are, except bytes that are not UTF-8.
  auto appendRaw = [&](std::string_view run, bool cut) {
    // With cut set, a sequence cut at the end is dropped, not replaced.
    if (cut) run = run.substr(0, incompleteTail(run));
    if (simdjson::validate_utf8(run.data(), run.size())) {
      out += run;
      return;
    }
    // When the run is not valid UTF-8, each byte that starts no valid sequence becomes EF BF BD,
    // U+FFFD, and decoding goes on at the next byte.
    for (std::size_t i = 0; i < run.size();) {
      char32_t rune = 0;
      const std::size_t n = decodeRune(run, i, rune);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(run.substr(i, n));
        i += n;
      }
    }
  };
  // False when fewer than four bytes remain at `at` or one of them is not a hex digit.
  auto hex4 = [&](std::size_t at, uint32_t& value) {
    if (at + 4 > inner.size()) return false;
    value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = hexDigit(inner[at + k]);
      if (d < 0) return false;
      value = value * 16 + static_cast<uint32_t>(d);
    }
    return true;
  };
  const char* const begin = inner.data();
  const char* const end = begin + inner.size();
  const char* p = begin;
  while (p < end) {
    const char* q = stringStop(p, end);
    appendRaw(std::string_view(p, static_cast<std::size_t>(q - p)), prefix && q == end);
    if (q == end) break;
    // With prefix an unescaped quote ends the literal; without it the quote is an error.
    if (*q == '"' && prefix) break;
    if (*q != '\\') return failf("json: {} in a string", *q == '"' ? "unescaped quote" : "unescaped control character");
    const std::size_t left = static_cast<std::size_t>(end - q);
    const std::size_t at = static_cast<std::size_t>(q - begin) + 2;  // after the escape letter
    // A backslash as the last byte ends a prefix quietly with what was decoded.
    if (left < 2) return prefix ? Status{} : fail("json: invalid escape in a string");
    switch (q[1]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        const bool pair = left >= 6 && hex4(at, cp) && cp >= 0xD800 && cp <= 0xDBFF;
        if (prefix && (left < 6 || (pair && left < 12))) return {};
        if (!hex4(at, cp)) return fail("json: invalid \\u escape in a string");
        p = q + 6;
        // A low surrogate without a high one is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("json: invalid surrogate pair in a string");
        if (pair) {
          uint32_t low = 0;
          if (p[0] != '\\' || p[1] != 'u' || !hex4(at + 4 + 2, low) || low < 0xDC00 || low > 0xDFFF) {
            return fail("json: invalid surrogate pair in a string");
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
        }
        appendRune(out, static_cast<char32_t>(cp));
        continue;
      }
      default: return fail("json: invalid escape in a string");
    }
    // Every two-byte escape moves past its letter.
    p = q + 2;
  }
  return {};
}

}  // namespace

Result<std::string> decodeJsonString(std::string_view literal) {
  // Needs at least the two quotes; "" decodes to an empty string, and an unescaped quote inside
  // fails.
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return fail("json: not a string");
  std::string out;
  if (auto st = decodeString(literal.substr(1, literal.size() - 2), false, out); !st)
    return fail(std::move(st).error());
  return out;
}

Result<std::string> decodeJsonStringStart(std::string_view start) {
  // Only the opening quote is required; the end may fall anywhere.
  if (start.empty() || start.front() != '"') return fail("json: not a string");
  std::string out;
  if (auto st = decodeString(start.substr(1), true, out); !st) return fail(std::move(st).error());
  return out;
}

}  // namespace pw::store
