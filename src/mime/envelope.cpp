/*
 * Splits RFC 5322 address lists into IMAP envelope addresses and collects a header's envelope
 * fields. tokenize turns a value into words and single-character specials, dropping white space
 * and comments. Words are atoms, quoted strings without their quotes and escapes, and domain
 * literals. ListParser walks the tokens and reads each entry as a group or a mailbox, starting no
 * new entry once kMaxEnvelopeAddresses have been collected. envelopeFields reads the first field
 * of each name and copies From into Sender and Reply-To when those yield no address.
 */
#include "mime/envelope.h"

#include <string_view>

namespace pw::mime {

namespace {

// Specials are the single characters "<>:;@,"; a quoted string is a Word, so a comma inside quotes
// never splits addresses.
struct Token {
  enum Kind { Word, Special } kind;
  std::string text;  // a word's text (quotes removed), or the special character
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isSpecial(char c) { return std::string_view("<>:;@,").find(c) != std::string_view::npos; }

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (isSpace(c)) {
      ++i;
    } else if (c == '(') {  // comment, nested, with quoted pairs
      int depth = 0;
      for (; i < s.size(); ++i) {
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == '(') {
          ++depth;
        } else if (s[i] == ')' && --depth == 0) {
          ++i;
          break;
        }
      }
    } else if (c == '"') {
      std::string text;
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        text.push_back(s[i]);
      }
      // A quote that is never closed takes the rest of the value; i then passes the end, which
      // still stops the loop.
      ++i;  // the closing quote
      out.push_back({Token::Word, std::move(text)});
    } else if (isSpecial(c)) {
      out.push_back({Token::Special, std::string(1, c)});
      ++i;
    } else if (c == '[') {  // domain literal, one word
      // Kept with its brackets; without a ']' it takes the rest of the value.
      std::size_t end = s.find(']', i);
      end = end == std::string_view::npos ? s.size() : end + 1;
      out.push_back({Token::Word, std::string(s.substr(i, end - i))});
      i = end;
    } else {
      std::size_t end = i;
      while (end < s.size() && !isSpace(s[end]) && !isSpecial(s[end]) && s[end] != '(' && s[end] != '"') ++end;
      if (end == i) ++end;  // a stray ')' or similar
      out.push_back({Token::Word, std::string(s.substr(i, end - i))});
      i = end;
    }
  }
  return out;
}

class ListParser {
 public:
  explicit ListParser(std::vector<Token> t) : t_(std::move(t)) {}

  std::vector<EnvelopeAddress> run() {
    while (pos_ < t_.size() && out_.size() < kMaxEnvelopeAddresses) {
      if (isSpecialAt(pos_, ',') || isSpecialAt(pos_, ';')) {
        ++pos_;
        continue;
      }
      // Looks ahead to the first ',', ':', '<' or ';'. A ':' there with no '@' before it opens a
      // group, as in "Team: a@x, b@y;". In "<@a,@b:x@y>" the scan stops at '<', so it is read as a
      // mailbox.
      std::size_t j = pos_;
      while (j < t_.size() && !isSpecialAt(j, ',') && !isSpecialAt(j, ':') && !isSpecialAt(j, '<') &&
             !isSpecialAt(j, ';'))
        ++j;
      if (j < t_.size() && isSpecialAt(j, ':') && !hasAt(pos_, j)) {
        group(j);
      } else {
        mailbox();
      }
    }
    return std::move(out_);
  }

 private:
  bool isSpecialAt(std::size_t i, char c) const { return t_[i].kind == Token::Special && t_[i].text[0] == c; }
  bool hasAt(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i) {
      if (isSpecialAt(i, '@')) return true;
    }
    return false;
  }
  std::string words(std::size_t from, std::size_t to, std::string_view sep) const {
    std::string s;
    for (std::size_t i = from; i < to; ++i) {
      if (!s.empty()) s.append(sep);
      s.append(t_[i].text);
    }
    return s;
  }

  // Emits a start marker whose mailbox holds the group name, then the members up to ';', then an
  // end marker with every member unset; without a ';' the group ends with the tokens.
  void group(std::size_t colon) {
    EnvelopeAddress start;
    start.mailbox = words(pos_, colon, " ");
    out_.push_back(std::move(start));
    pos_ = colon + 1;
    while (pos_ < t_.size() && !isSpecialAt(pos_, ';') && out_.size() < kMaxEnvelopeAddresses) {
      if (isSpecialAt(pos_, ',')) {
        ++pos_;
        continue;
      }
      mailbox();
    }
    if (pos_ < t_.size()) ++pos_;  // ';'
    out_.push_back(EnvelopeAddress{});
  }

  // A mailbox from pos_: "phrase <route:local@domain>" or "local@domain".
  void mailbox() {
    std::size_t j = pos_;
    while (j < t_.size() && !isSpecialAt(j, ',') && !isSpecialAt(j, ';') && !isSpecialAt(j, '<')) ++j;
    EnvelopeAddress a;
    if (j < t_.size() && isSpecialAt(j, '<')) {
      if (j > pos_) a.name = words(pos_, j, " ");
      std::size_t k = j + 1;
      std::size_t close = k;
      while (close < t_.size() && !isSpecialAt(close, '>')) ++close;
      // An optional source route "@a,@b:" before the addr-spec.
      std::size_t colon = k;
      while (colon < close && !isSpecialAt(colon, ':')) ++colon;
      // A route is read only when '@' comes first after '<' and a ':' comes before '>'; its tokens
      // are joined with no separator, so "@a,@b:" gives "@a,@b".
      if (colon < close && k < close && isSpecialAt(k, '@')) {
        std::string route;
        for (std::size_t i = k; i < colon; ++i) route.append(t_[i].text);
        a.adl = std::move(route);
        k = colon + 1;
      }
      addrSpec(a, k, close);
      // Steps past '>'; any tokens after it, up to the next separator, are read as another entry.
      pos_ = close < t_.size() ? close + 1 : close;
    } else {
      addrSpec(a, pos_, j);
      pos_ = j;
    }
    // An entry with no mailbox, host or name is dropped, so "<>" adds nothing.
    if (a.mailbox || a.host || a.name) out_.push_back(std::move(a));
  }

  void addrSpec(EnvelopeAddress& a, std::size_t from, std::size_t to) const {
    // Splits at the first '@'; every later token, another '@' included, goes into the host, so
    // "a@b@c" gives host "b@c".
    std::size_t at = from;
    while (at < to && !isSpecialAt(at, '@')) ++at;
    std::string local = words(from, at, "");
    if (at < to) {
      a.host = words(at + 1, to, "");
    } else if (!local.empty()) {
      a.host = std::string();  // no domain; a NIL host would mean a group marker
    }
    if (!local.empty()) a.mailbox = std::move(local);
  }

  std::vector<Token> t_;
  std::size_t pos_ = 0;
  std::vector<EnvelopeAddress> out_;
};

std::optional<std::string> field(const Header& h, std::string_view name) {
  if (const HeaderField* f = h.find(name)) return f->value;
  return std::nullopt;
}

std::vector<EnvelopeAddress> addresses(const Header& h, std::string_view name) {
  if (const HeaderField* f = h.find(name)) return parseAddressList(f->value);
  return {};
}

}  // namespace

std::vector<EnvelopeAddress> parseAddressList(std::string_view value) { return ListParser(tokenize(value)).run(); }

EnvelopeFields envelopeFields(const Header& m) {
  EnvelopeFields e;
  e.date = field(m, "Date");
  e.subject = field(m, "Subject");
  e.from = addresses(m, "From");
  e.sender = addresses(m, "Sender");
  // This also applies when a Sender field is present but yields no address.
  if (e.sender.empty()) e.sender = e.from;
  e.replyTo = addresses(m, "Reply-To");
  if (e.replyTo.empty()) e.replyTo = e.from;
  e.to = addresses(m, "To");
  e.cc = addresses(m, "Cc");
  e.bcc = addresses(m, "Bcc");
  e.inReplyTo = field(m, "In-Reply-To");
  e.messageId = field(m, "Message-ID");
  return e;
}

}  // namespace pw::mime
