// Tokens of one complete IMAP command (its lines and literals, as the framing
// in parser.h assembled them): atoms, quoted strings, literals, numbers,
// sequence sets, flags, dates.
//
// Trusts nothing: every read is bounds-checked, so the lexer is safe on any
// bytes, also outside the framing. Keywords are returned as written; callers
// compare them without regard to case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imap/protocol/command.h"
#include "imap/protocol/date_time.h"
#include "imap/protocol/literal.h"
#include "imap/protocol/seq_set.h"

namespace pw::imap {

// An ATOM-CHAR of RFC 3501: a printable ASCII character other than the
// atom-specials ( ) { SP % * " \ ].
bool isAtomChar(unsigned char c);

class Lexer {
 public:
  // `spooled`: the literals of the frame whose bytes are in spools
  // (literal.h); only messageLiteral() takes those.
  explicit Lexer(std::string_view frame, std::span<const SpooledLiteral> spooled = {}) : s_(frame), spooled_(spooled) {}

  // True at the line end that closes the command (CRLF, LF, or the end).
  bool atEnd() const;
  Status expectEnd();
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool accept(char c);
  Status expect(char c);
  Status sp() { return expect(' '); }

  // A tag: 1*ASTRING-CHAR except "+".
  Result<std::string_view> tag();
  // 1*ATOM-CHAR.
  Result<std::string_view> atom();
  // Letters, digits and dots: command keywords and FETCH item names.
  Result<std::string_view> keyword();
  Result<std::string> quoted();
  Result<std::string> literal();
  // A literal that may be spooled (APPEND's message).
  Result<LiteralData> messageLiteral();
  // quoted / literal
  Result<std::string> string();
  // 1*ASTRING-CHAR / string
  Result<std::string> astring();
  // NIL / string
  Result<std::optional<std::string>> nstring();
  // 1*(ATOM-CHAR / "%" / "*" / "]") / string
  Result<std::string> listMailbox();
  Result<uint32_t> number();
  Result<uint32_t> nzNumber();
  Result<SeqSet> seqSet();
  // "\Seen" (canonical case) or a keyword atom.
  Result<std::string> flag();
  // "(" [flag *(SP flag)] ")"
  Result<std::vector<std::string>> flagList();
  // date-text, optionally quoted: "1-Feb-1994".
  Result<Date> date();
  // DQUOTE date-time DQUOTE
  Result<DateTime> dateTime();

  std::size_t pos() const { return pos_; }

 private:
  // "{" number ["+"] "}" CRLF; leaves pos_ at the literal's first byte.
  Result<uint64_t> literalHead();
  // The spool of the literal whose bytes would start at pos_, or null.
  const LiteralSpoolPtr* spooledHere() const;

  std::string_view s_;
  std::span<const SpooledLiteral> spooled_;
  std::size_t pos_ = 0;
};

// "INBOX" for any letter case of it, else the name unchanged.
std::string canonicalMailbox(std::string name);
// System flags in their canonical case ("\seen" -> "\Seen"); others unchanged.
std::string canonicalFlag(std::string_view flag);
// ASCII upper case.
std::string upperAscii(std::string_view s);
bool equalsNoCase(std::string_view a, std::string_view b);

}  // namespace pw::imap
