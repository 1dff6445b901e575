/*
 * Decodes RFC 2047 encoded words in one header value into UTF-8. WordScanner finds each
 * well-formed word left to right and decodes its B or Q text into raw bytes. decodeEncodedWords
 * gathers words of one charset that are separated only by white space into a run, which toUtf8
 * converts in one call. The text between words goes through appendPlain, so a word that does not
 * decode stays there as written.
 */
#include "mime/encoded_words.h"

#include <optional>

#include "base/base64.h"
#include "base/text.h"
#include "mime/charset.h"
#include "mime/utf8.h"

namespace pw::mime {

namespace {

// A word as WordScanner returns it; charset points into the scanned value, without any "*language"
// suffix, so it is only valid while that value is.
struct Word {
  std::size_t begin = 0;  // offset of "=?"
  std::size_t end = 0;    // offset after "?="
  std::string_view charset;
  std::string bytes;  // decoded, still in `charset`
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads base64 up to the first '=' and emits a byte whenever eight bits are pending; acc may wrap,
// which is harmless because only its low bits are read. Only '=' may follow. "QQ" is 12 bits,
// giving one byte and 4 spare bits, and is accepted; five characters are 30 bits, giving three
// bytes and 6 spare bits, and are rejected.
std::optional<std::string> decodeB(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const int v = base64Value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  for (; i < text.size(); ++i) {
    if (text[i] != '=') return std::nullopt;  // data after padding
  }
  if (bits >= 6) return std::nullopt;  // a lone sextet is no byte
  return out;
}

std::optional<std::string> decodeQ(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      // Two characters must follow the '=': "=41" at the end decodes to 'A', while "=4" fails.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\t') {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Finds the well-formed encoded words of one value, left to right, in time
// linear in its length.
class WordScanner {
 public:
  explicit WordScanner(std::string_view s) : s_(s) {}

  // The next well-formed word at or after `from`.
  std::optional<Word> next(std::size_t from) {
    for (std::size_t start = s_.find("=?", from); start != std::string_view::npos; start = s_.find("=?", start + 2)) {
      const std::size_t q1 = s_.find('?', start + 2);
      if (q1 == std::string_view::npos) return std::nullopt;
      // The encoding letter, a second '?' and at least one more character must follow; otherwise
      // this "=?" is plain text.
      if (q1 + 3 >= s_.size() || s_[q1 + 2] != '?') continue;
      const char enc = s_[q1 + 1];
      const std::size_t q3 = closeAt(q1 + 3);
      // Giving up here is final: any later word would need a "?=" even further on.
      if (q3 == std::string_view::npos) return std::nullopt;
      std::string_view charset = s_.substr(start + 2, q1 - start - 2);
      if (charset.empty()) continue;
      if (const std::size_t star = charset.find('*'); star != std::string_view::npos) {
        charset = charset.substr(0, star);  // RFC 2231 language suffix
      }
      const std::string_view text = s_.substr(q1 + 3, q3 - q1 - 3);
      std::optional<std::string> bytes;
      if (enc == 'B' || enc == 'b') {
        bytes = decodeB(text);
      } else if (enc == 'Q' || enc == 'q') {
        bytes = decodeQ(text);
      }
      // A word whose text does not decode, or whose letter is neither B nor Q, is skipped, so the
      // caller copies it as plain text.
      if (!bytes) continue;
      return Word{start, q3 + 2, charset, std::move(*bytes)};
    }
    return std::nullopt;
  }

 private:
  // The first "?=" at or after `from`. Callers ask with rising offsets, so the
  // answer is remembered and each byte is searched once.
  std::size_t closeAt(std::size_t from) {
    if (!searched_ || (close_ != std::string_view::npos && close_ < from)) {
      close_ = s_.find("?=", from);
      searched_ = true;
    }
    return close_;
  }

  std::string_view s_;
  std::size_t close_ = std::string_view::npos;
  bool searched_ = false;
};

bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

// Text that is already valid UTF-8, or that has no fallback, is repaired. Otherwise it is
// converted from the fallback, and if no converter knows the fallback it is repaired instead of
// failing.
void appendPlain(std::string& out, std::string_view text, std::string_view fallback) {
  if (detail::isValidUtf8(text) || fallback.empty()) {
    detail::appendValidUtf8(out, text);
    return;
  }
  Result<std::string> converted = toUtf8(fallback, text);
  if (converted) {
    out += *converted;
  } else {
    detail::appendValidUtf8(out, text);
  }
}

}  // namespace

Result<std::string> decodeEncodedWords(std::string_view value, std::string_view fallbackCharset) {
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  // Pending run of adjacent words in one charset, converted together.
  std::string_view runCharset;
  std::string runBytes;
  bool inRun = false;
  // Converts the pending run in one call; an unknown charset fails the whole decode. It does
  // nothing when no run is pending.
  auto flush = [&]() -> Status {
    if (!inRun) return {};
    Result<std::string> text = toUtf8(runCharset, runBytes);
    if (!text) return fail(text.error());
    out += *text;
    runBytes.clear();
    inRun = false;
    return {};
  };

  WordScanner scanner(value);
  while (std::optional<Word> w = scanner.next(pos)) {
    const std::string_view between = value.substr(pos, w->begin - pos);
    const bool adjacent = inRun && onlySpace(between);
    if (adjacent && equalFold(w->charset, runCharset)) {
      runBytes += w->bytes;
    } else {
      if (Status s = flush(); !s) return fail(s.error());
      // White space between adjacent words is dropped even when their charsets differ; only other
      // text between words is kept.
      if (!adjacent) appendPlain(out, between, fallbackCharset);
      runCharset = w->charset;
      runBytes = std::move(w->bytes);
      inRun = true;
    }
    pos = w->end;
  }
  if (Status s = flush(); !s) return fail(s.error());
  appendPlain(out, value.substr(pos), fallbackCharset);
  return out;
}

}  // namespace pw::mime
