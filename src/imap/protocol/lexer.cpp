/*
 * Reads IMAP command tokens from one frame by moving a single cursor, pos_, over a string_view it
 * does not own. The frame must therefore outlive the Lexer and every string_view it returns. Each
 * reader starts at pos_, moves past what it consumed, and returns a value or a failure. A failure
 * may leave pos_ moved, so callers that only want to try a token work on a copy and assign it back
 * on success. A literal whose offset is listed in spooled_ has its bytes in a spool, and only
 * messageLiteral returns it.
 */
#include "imap/protocol/lexer.h"

#include <array>
#include <cctype>

namespace pw::imap {

bool isAtomChar(unsigned char c) {
  // Controls, space, DEL and every byte from 0x80 up are outside ATOM-CHAR; the switch then
  // removes the remaining atom-specials.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '{':
    case '%':
    case '*':
    case '"':
    case '\\':
    case ']': return false;
    default: return true;
  }
}

namespace {

// ASTRING-CHAR is ATOM-CHAR plus ']', which isAtomChar refuses.
bool isAStringChar(unsigned char c) { return isAtomChar(c) || c == ']'; }

bool isListChar(unsigned char c) { return isAStringChar(c) || c == '%' || c == '*'; }

}  // namespace

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Each char is cast to unsigned char first, because std::toupper is undefined for negative
    // values other than EOF.
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string canonicalMailbox(std::string name) {
  // "inbox", "Inbox" and "INBOX" all become "INBOX"; every other name keeps its case.
  if (equalsNoCase(name, "INBOX")) return "INBOX";
  return name;
}

std::string canonicalFlag(std::string_view flag) {
  static constexpr std::array<std::string_view, 6> kSystem = {"\\Answered", "\\Flagged", "\\Deleted",
                                                              "\\Seen",     "\\Draft",   "\\Recent"};
  for (std::string_view f : kSystem) {
    // The table's spelling is returned, so "\SEEN" becomes "\Seen"; an unknown flag such as
    // "\Custom" falls through unchanged.
    if (equalsNoCase(flag, f)) return std::string(f);
  }
  return std::string(flag);
}

bool Lexer::atEnd() const {
  std::string_view rest = s_.substr(pos_);
  // A trailing CRLF or LF counts as the end, so "NOOP\r\n" is done after the keyword; any other
  // byte, even a space, counts as extra.
  return rest.empty() || rest == "\r\n" || rest == "\n";
}

Status Lexer::expectEnd() {
  if (!atEnd()) return fail("Unexpected extra arguments");
  return {};
}

bool Lexer::accept(char c) {
  if (!peek(c)) return false;
  ++pos_;
  return true;
}

Status Lexer::expect(char c) {
  if (accept(c)) return {};
  // A missing separator space is reported as a missing argument; any other character names the
  // character expected.
  if (c == ' ') return fail("Missing argument");
  return failf("Expected '{}'", c);
}

Result<std::string_view> Lexer::tag() {
  const std::size_t start = pos_;
  // The scan also stops at '+', so "A1+x" yields the tag "A1" and leaves the cursor on '+'; an
  // empty tag fails.
  while (pos_ < s_.size() && isAStringChar(static_cast<unsigned char>(s_[pos_])) && s_[pos_] != '+') {
    ++pos_;
  }
  if (pos_ == start) return fail("Invalid tag");
  return s_.substr(start, pos_ - start);
}

Result<std::string_view> Lexer::atom() {
  const std::size_t start = pos_;
  while (pos_ < s_.size() && isAtomChar(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  if (pos_ == start) return fail("Missing argument");
  return s_.substr(start, pos_ - start);
}

Result<std::string_view> Lexer::keyword() {
  const std::size_t start = pos_;
  // Unlike atom(), only letters, digits and '.' are taken, so "BODY.PEEK[" stops at '['.
  while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) {
    ++pos_;
  }
  if (pos_ == start) return fail("Missing argument");
  return s_.substr(start, pos_ - start);
}

Result<std::string> Lexer::quoted() {
  if (!accept('"')) return fail("Expected a quoted string");
  std::string out;
  while (pos_ < s_.size()) {
    const char c = s_[pos_++];
    if (c == '"') return out;
    if (c == '\\') {
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\\')) {
        return fail("Invalid escape in quoted string");
      }
      out.push_back(s_[pos_++]);
      continue;
    }
    // CR, LF and NUL are refused even inside quotes, so a quoted string cannot span lines.
    if (c == '\r' || c == '\n' || c == '\0') return fail("Invalid character in quoted string");
    out.push_back(c);
  }
  return fail("Unterminated quoted string");
}

Result<uint64_t> Lexer::literalHead() {
  if (!accept('{')) return fail("Expected a literal");
  uint64_t n = 0;
  std::size_t ndigits = 0;
  while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
    // At most ten digits are allowed, and 9999999999 fits in uint64_t, so n cannot overflow before
    // the eleventh digit fails.
    n = n * 10 + static_cast<uint64_t>(s_[pos_++] - '0');
    if (++ndigits > 10) return fail("Invalid literal");
  }
  if (ndigits == 0) return fail("Invalid literal");
  // The '+' of a non-synchronizing literal and the CR are both optional, so "{5+}\n" and "{5}\r\n"
  // each frame a 5-byte literal.
  accept('+');
  if (!accept('}')) return fail("Invalid literal");
  accept('\r');
  if (!accept('\n')) return fail("Invalid literal");
  return n;
}

const LiteralSpoolPtr* Lexer::spooledHere() const {
  for (const SpooledLiteral& l : spooled_) {
    // The offset must match exactly: a spool belongs to the literal whose bytes would start at
    // pos_, right after its announcement.
    if (l.offset == pos_) return &l.spool;
  }
  return nullptr;
}

Result<std::string> Lexer::literal() {
  auto n = literalHead();
  if (!n) return fail(std::move(n).error());
  // A plain literal must lie in the frame; a spooled one is refused here and is accepted only
  // through messageLiteral.
  if (spooledHere() != nullptr) return fail("Literal too big");
  // pos_ never exceeds s_.size(), so the subtraction cannot wrap, and a huge announced n cannot
  // overflow pos_ + n.
  if (*n > s_.size() - pos_) return fail("Truncated literal");
  std::string out(s_.substr(pos_, *n));
  pos_ += *n;
  return out;
}

Result<LiteralData> Lexer::messageLiteral() {
  auto n = literalHead();
  if (!n) return fail(std::move(n).error());
  if (const LiteralSpoolPtr* spool = spooledHere()) {
    // The spool must hold exactly the announced count, so "{100}" with a 90-byte spool fails.
    if ((*spool)->size() != *n) return fail("Truncated literal");
    // The frame holds no bytes for a spooled literal, so pos_ stays just after the announcement.
    return LiteralData(*spool);
  }
  if (*n > s_.size() - pos_) return fail("Truncated literal");
  LiteralData out(std::string(s_.substr(pos_, *n)));
  pos_ += *n;
  return out;
}

Result<std::string> Lexer::string() {
  if (peek('"')) return quoted();
  if (peek('{')) return literal();
  return fail("Expected a string");
}

Result<std::string> Lexer::astring() {
  // The quoted and literal forms are tried first; otherwise the run of ASTRING-CHARs is returned,
  // and an empty run fails.
  if (peek('"') || peek('{')) return string();
  const std::size_t start = pos_;
  while (pos_ < s_.size() && isAStringChar(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  if (pos_ == start) return fail("Missing argument");
  return std::string(s_.substr(start, pos_ - start));
}

Result<std::optional<std::string>> Lexer::nstring() {
  if (peek('"') || peek('{')) {
    auto s = string();
    if (!s) return fail(s.error());
    return std::optional<std::string>(std::move(*s));
  }
  auto a = atom();
  // Only the atom NIL, in any case, gives an empty optional; this is distinct from "", which is an
  // empty string.
  if (!a || !equalsNoCase(*a, "NIL")) return fail("Expected a string or NIL");
  return std::optional<std::string>();
}

Result<std::string> Lexer::listMailbox() {
  if (peek('"') || peek('{')) return string();
  const std::size_t start = pos_;
  while (pos_ < s_.size() && isListChar(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  if (pos_ == start) return fail("Missing argument");
  return std::string(s_.substr(start, pos_ - start));
}

Result<uint32_t> Lexer::number() {
  uint64_t n = 0;
  const std::size_t start = pos_;
  while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
    n = n * 10 + static_cast<uint64_t>(s_[pos_++] - '0');
    // The check runs after every digit, so "4294967296" fails on its last digit and n stays far
    // inside uint64_t.
    if (n > UINT32_MAX) return fail("Number out of range");
  }
  if (pos_ == start) return fail("Expected a number");
  return static_cast<uint32_t>(n);
}

Result<uint32_t> Lexer::nzNumber() {
  auto n = number();
  if (!n) return n;
  if (*n == 0) return fail("Expected a non-zero number");
  return n;
}

Result<SeqSet> Lexer::seqSet() {
  const std::size_t start = pos_;
  // Only characters a set may contain are collected here; SeqSet::parse judges the syntax.
  while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == ':' ||
                              s_[pos_] == ',' || s_[pos_] == '*')) {
    ++pos_;
  }
  if (pos_ == start) return fail("Invalid sequence set");
  return SeqSet::parse(s_.substr(start, pos_ - start));
}

Result<std::string> Lexer::flag() {
  if (accept('\\')) {
    // '*' is not an atom character, so "\*" is matched on its own.
    if (accept('*')) return std::string("\\*");
    auto a = atom();
    if (!a) return fail("Invalid flag");
    std::string f(1, '\\');
    f.append(*a);
    // System flags are normalized ("\seen" becomes "\Seen"); other backslash flags keep the
    // client's case.
    return canonicalFlag(f);
  }
  auto a = atom();
  if (!a) return fail("Invalid flag");
  return std::string(*a);
}

Result<std::vector<std::string>> Lexer::flagList() {
  if (!accept('(')) return fail("Expected a flag list");
  std::vector<std::string> flags;
  if (accept(')')) return flags;
  while (true) {
    auto f = flag();
    if (!f) return fail(f.error());
    flags.push_back(std::move(*f));
    if (accept(')')) return flags;
    // After each flag, either ')' closes the list or exactly one space must follow.
    if (auto s = sp(); !s) return fail("Invalid flag list");
  }
}

Result<Date> Lexer::date() {
  // When the date opens with '"', the closing quote is required at the end.
  const bool q = accept('"');
  // date-day "-" date-month "-" date-year
  auto day = number();
  if (!day || *day < 1 || *day > 31 || !accept('-')) return fail("Invalid date");
  if (pos_ + 3 > s_.size()) return fail("Invalid date");
  // Exactly three bytes go to monthFromName; a result of 0 means they were not a month name.
  const int month = monthFromName(s_.substr(pos_, 3));
  if (month == 0) return fail("Invalid date");
  pos_ += 3;
  if (!accept('-')) return fail("Invalid date");
  const std::size_t ys = pos_;
  auto year = number();
  // The year must have exactly four digits, so "94" and "01994" both fail.
  if (!year || pos_ - ys != 4) return fail("Invalid date");
  if (q && !accept('"')) return fail("Invalid date");
  return Date{static_cast<int>(*year), month, static_cast<int>(*day)};
}

Result<DateTime> Lexer::dateTime() {
  if (!peek('"')) return fail("Invalid date-time");
  auto text = quoted();
  if (!text) return fail(text.error());
  auto t = parseDateTime(*text);
  if (!t) return fail("Invalid date-time");
  return *t;
}

}  // namespace pw::imap
