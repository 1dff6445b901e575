/*
 * Parses config.ini text into a map from section name to a key/value map, and answers lookups with
 * parent-section inheritance and %(name)s references. load reads a bounded regular file and passes
 * its text to parse. parse first checks the whole text for UTF-8 without NUL, then walks it with a
 * LineReader; readValue and its helpers may consume further lines for continued or quoted values.
 * Lookups run find, then raw (walking dotted parent sections), then expand (repeated
 * substitution). parseInt and parseBool convert value strings on their own.
 */
#include "config/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "base/text.h"

namespace pw::config {

namespace {

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

bool isCommentStart(char c) { return c == '#' || c == ';'; }

// Length of the UTF-8 sequence at s[i], 0 when it is not well formed
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // 0xC0 and 0xC1 fall to the else branch because they could only begin overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // After 0xE0 the second byte must be at least 0xA0, which rules out overlong three-byte forms.
    // After 0xED it may be at most 0x9F, which excludes the surrogates U+D800 to U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // After 0xF0 a second byte of at least 0x90 rules out overlong four-byte forms. After 0xF4 a
    // cap of 0x8F keeps code points at or below U+10FFFF, and lead bytes 0xF5 and above are
    // refused.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has a narrowed range; later bytes just need 0x80 to 0xBF. For example,
    // "é" is C3 A9, which gives a length of 2.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

// Refuses binary content: NUL bytes or bytes that are not UTF-8.
Status checkText(std::string_view text) {
  int line = 1;
  for (std::size_t i = 0; i < text.size();) {
    // NUL is tested separately because utf8SequenceLength would accept it as a one-byte character.
    if (text[i] == '\0') return failf("第{}行: 编码错误，含有NUL字节，不是文本文件", line);
    // The count is bumped on the LF itself, so a bad byte on a later line is reported with that
    // line's number.
    if (text[i] == '\n') ++line;
    const std::size_t n = utf8SequenceLength(text, i);
    if (n == 0) return failf("第{}行: 编码错误，含有无效的UTF-8字节，不是文本文件", line);
    i += n;
  }
  return {};
}

// Hands out the lines of a text one by one, without their line ends.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool next(std::string_view& line) {
    // Text that ends in LF yields no extra empty line after it, because pos_ then equals the size.
    if (pos_ >= text_.size()) return false;
    auto end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    // Strips the CR of a CRLF ending; a lone CR elsewhere on the line stays as text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // With no LF found, pos_ moves past the end, so the next call returns false.
    pos_ = end + 1;
    ++number_;
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int number_ = 0;
};

// A value between `mark` and its closing twin, possibly across lines. `rest`
// is the text after the opening mark on the key's own line.
Result<std::string> readQuoted(std::string_view rest, std::string_view mark, LineReader& lines) {
  // This is the number of the key's own line, because no further line has been read yet;
  // unterminated-value errors report it.
  const int start = lines.number();
  std::string value;
  std::string_view chunk = rest;
  for (;;) {
    // Anything after the closing mark on that line is dropped.
    auto close = chunk.find(mark);
    if (close != std::string_view::npos) {
      value.append(chunk.substr(0, close));
      return value;
    }
    value.append(chunk);
    // Each joined line adds an LF, and the CR has already been removed, so `k = """a` followed by
    // `b"""` gives "a\nb".
    if (!lines.next(chunk)) return failf("第{}行: 格式错误，以 {} 开始的值没有结束的 {}", start, mark, mark);
    value.push_back('\n');
  }
}

// A plain value: continuation lines, inline comment, enclosing quotes.
std::string readPlain(std::string_view first, LineReader& lines) {
  std::string value(trimRight(first));
  std::string_view next;
  // For example, "a \" followed by "  b" becomes "a b". If the file ends right after a trailing
  // backslash, the backslash is simply dropped.
  while (!value.empty() && value.back() == '\\') {
    value.pop_back();
    if (!lines.next(next)) break;
    value.append(trimSpace(next));
  }
  std::string_view v = value;
  // The comment cut happens after joining, so a '#' or ';' anywhere in the joined text, even
  // inside quotes, ends the value.
  auto comment = v.find_first_of("#;");
  if (comment != std::string_view::npos) v = v.substr(0, comment);
  v = trimSpace(v);
  // Removes one matching pair of quotes only; `"a'` keeps both of its quote characters.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

Result<std::string> readValue(std::string_view afterSeparator, LineReader& lines) {
  std::string_view v = trimLeft(afterSeparator);
  // `"""` is tested before the back-quote; a value starting with a single `"` goes to readPlain.
  if (v.substr(0, 3) == "\"\"\"") return readQuoted(v.substr(3), "\"\"\"", lines);
  if (!v.empty() && v.front() == '`') return readQuoted(v.substr(1), "`", lines);
  return readPlain(v, lines);
}

// Returns 99 for anything that is not a letter or digit, which exceeds every base, so parseInt's
// `d >= base` test refuses it.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = toLowerAscii(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

}  // namespace

Result<IniFile> IniFile::parse(std::string_view text) {
  // The byte-order mark is removed before the UTF-8 check, so it never counts as text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (auto ok = checkText(text); !ok) return fail(ok.error());

  IniFile file;
  std::string section;  // "" until the first header
  LineReader lines(text);
  std::string_view line;
  while (lines.next(line)) {
    const std::string_view t = trimSpace(line);
    // Whole-line comments are detected after trimming, so indented `#` lines are skipped too.
    if (t.empty() || isCommentStart(t.front())) continue;
    const int n = lines.number();
    if (t.front() == '[') {
      // The first ']' ends the name, and text after it may only be a comment.
      const auto close = t.find(']');
      if (close == std::string_view::npos) return failf("第{}行: 格式错误，节标题缺少结尾的 \"]\"", n);
      const std::string_view name = trimSpace(t.substr(1, close - 1));
      if (name.empty()) return failf("第{}行: 格式错误，节名为空", n);
      const std::string_view after = trimSpace(t.substr(close + 1));
      if (!after.empty() && !isCommentStart(after.front())) {
        return failf("第{}行: 格式错误，节标题的 \"]\" 之后有多余的内容", n);
      }
      section = std::string(name);
      // Creates the section even when it has no keys, so hasSection reports bare headers. A
      // repeated header keeps the keys set earlier.
      file.sections_[section];
      continue;
    }
    const std::string_view body = trimLeft(line);
    // The first '=' or ':' separates key from value, so "a: b = c" gives key "a" and value "b =
    // c"; a key can never contain either character.
    const auto sep = body.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return failf("第{}行: 格式错误，无法识别的行，应为 [节名]、注释或 \"键 = 值\" (缺少 = 或 :)", n);
    }
    const std::string_view key = trimSpace(body.substr(0, sep));
    if (key.empty()) return failf("第{}行: 格式错误，键名为空", n);
    auto value = readValue(body.substr(sep + 1), lines);
    if (!value) return fail(value.error());
    // A repeated key overwrites the earlier value, so the last one wins.
    file.sections_[section].insert_or_assign(std::string(key), std::move(*value));
  }
  return file;
}

Result<IniFile> IniFile::load(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not hang start-up; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // errno is read inside this call, before any other call could change it.
  if (fd < 0) return failf("读取错误，无法打开 {}: {}", path, errnoText(errno));
  // Closes the descriptor on every return path below, including the early error returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return failf("读取错误，{}: {}", path, errnoText(errno));
  // Refuses FIFOs, devices and directories; the FIFO was opened without blocking so that it
  // reaches this check.
  if (!S_ISREG(st.st_mode)) return failf("读取错误，{} 不是普通文件", path);
  auto tooLarge = [&] { return failf("读取错误，{} 过大 (超过 {} 字节)", path, kMaxIniFileSize); };
  // A file that fstat already shows as too large is refused without reading; the read loop checks
  // again because the size may change.
  if (static_cast<std::size_t>(st.st_size) > kMaxIniFileSize) return tooLarge();

  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // A read interrupted by a signal is retried rather than treated as an error.
      if (errno == EINTR) continue;
      return failf("读取错误，{}: {}", path, errnoText(errno));
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
    if (text.size() > kMaxIniFileSize) return tooLarge();  // the file grew while read
  }
  return parse(text);
}

bool IniFile::hasSection(std::string_view name) const { return sections_.find(name) != sections_.end(); }

const std::string* IniFile::rawIn(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

const std::string* IniFile::raw(std::string_view section, std::string_view key) const {
  for (;;) {
    if (const std::string* v = rawIn(section, key)) return v;
    // "a.b.c" is tried as "a.b.c", then "a.b", then "a", then gives nullptr. The unnamed section
    // is never reached here, because it is not a dotted parent.
    const auto dot = section.rfind('.');
    if (dot == std::string_view::npos) return nullptr;
    section = section.substr(0, dot);
  }
}

std::string IniFile::expand(std::string_view section, const std::string* self) const {
  std::string value = *self;
  // Each round substitutes every reference in the current text once, so nested references resolve
  // in later rounds. The loop stops as soon as a round changes nothing, and references still
  // present after 99 rounds stay as text.
  for (int round = 0; round < kMaxReferenceRounds; ++round) {
    std::string out;
    bool changed = false;
    std::size_t i = 0;
    for (;;) {
      const auto open = value.find("%(", i);
      // A "%(" with no ")s" after it ends the scan, and the rest of the value is copied unchanged.
      const auto close = open == std::string::npos ? open : value.find(")s", open + 2);
      if (close == std::string::npos) {
        out.append(value, i);
        break;
      }
      const std::string_view name = std::string_view(value).substr(open + 2, close - open - 2);
      const std::string* ref = raw(section, name);
      // Failing the section (or when a key names itself), the unnamed section answers.
      if (ref == nullptr || ref == self) ref = rawIn("", name);
      // If the unnamed section also answers with the key itself, the reference is left as text.
      if (ref == self) ref = nullptr;
      out.append(value, i, open - i);
      // A substitution that would push the result past kMaxIniValueSize is skipped and the
      // reference kept literally, which bounds growth from references that expand into themselves.
      if (ref != nullptr && out.size() + ref->size() + (value.size() - close) <= kMaxIniValueSize) {
        out.append(*ref);
        changed = true;
      } else {
        out.append(value, open, close + 2 - open);
      }
      i = close + 2;
    }
    value = std::move(out);
    if (!changed) break;
  }
  return value;
}

std::optional<std::string> IniFile::find(std::string_view section, std::string_view key) const {
  const std::string* v = raw(section, key);
  if (v == nullptr) return std::nullopt;
  // Values without "%(" are returned as stored, without the expansion loop.
  if (v->find("%(") == std::string::npos) return *v;
  return expand(section, v);
}

std::string IniFile::value(std::string_view section, std::string_view key) const {
  return find(section, key).value_or(std::string());
}

// Examples: "0x1F" gives 31, "010" gives 8 (octal), "-0b1_0" gives -2, and "1__0" or "1_" is a
// syntax error.
Result<int64_t> parseInt(std::string_view text) {
  auto syntax = [&] { return failf("整数 \"{}\" 错误: 语法无效", text); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool sawDigit = false;  // a digit or a base prefix: what `_` may follow
  // A bare leading 0 followed by more characters means octal, so "09" fails; a lone "0" stays
  // decimal and gives 0.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = toLowerAscii(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      // Counting the prefix as a digit lets `_` follow it directly, as in "0x_ff".
      sawDigit = true;
      if (s.empty()) return syntax();
    } else {
      base = 8;
    }
  }
  if (s.empty()) return syntax();

  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t magnitude = 0;
  bool overflow = false;
  bool lastUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      if (!sawDigit || lastUnderscore) return syntax();
      lastUnderscore = true;
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) return syntax();
    sawDigit = true;
    lastUnderscore = false;
    // The bound is 2^63, so that the magnitude of INT64_MIN fits; the tighter positive limit is
    // applied after the loop.
    if (magnitude > (kMaxMagnitude - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;  // keep scanning: a syntax fault is reported first
    } else {
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (lastUnderscore) return syntax();
  // Positive values may reach 2^63 - 1 and negative ones 2^63. For example, "9223372036854775808"
  // is out of range, while its negative is accepted.
  if (overflow || magnitude > (negative ? kMaxMagnitude : kMaxMagnitude - 1)) {
    return failf("整数 \"{}\" 错误: 超出范围", text);
  }
  // Negating in unsigned arithmetic turns a magnitude of 2^63 into INT64_MIN without signed
  // overflow.
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

// Only the exact spellings listed match, with no trimming or case folding, so " true" and "tRue"
// both fail.
Result<bool> parseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1",   "t",   "T", "true", "TRUE", "True", "YES",
                                               "yes", "Yes", "y", "ON",   "on",   "On"};
  static constexpr std::string_view kFalse[] = {"0",  "f",  "F", "false", "FALSE", "False", "NO",
                                                "no", "No", "n", "OFF",   "off",   "Off"};
  for (auto w : kTrue) {
    if (text == w) return true;
  }
  for (auto w : kFalse) {
    if (text == w) return false;
  }
  return failf("布尔值 \"{}\" 错误: 无效", text);
}

}  // namespace pw::config
