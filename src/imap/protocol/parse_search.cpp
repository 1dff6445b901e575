// SEARCH criteria (RFC 3501 section 6.4.4) into a tree of SearchKey.
#include <string_view>

#include "imap/protocol/grammar.h"
#include "imap/protocol/imap_limits.h"
#include "imap/protocol/try.h"

namespace pw::imap {
namespace {

using K = SearchKey::Kind;

// One table row holds the criterion's upper-case name, the key kind it builds, and the kind of
// argument that follows it.
struct Keyword {
  std::string_view name;
  K kind;
  // One and Two mean one or two nested search keys (NOT, OR); Header takes a field and then a
  // value.
  enum Arg { None, AString, Flag, Date, Number, Set, Header, One, Two } arg;
};

// Rows are matched by a linear scan in searchKey against the upper-cased atom.
constexpr Keyword kKeywords[] = {
    {"ALL", K::All, Keyword::None},
    {"ANSWERED", K::Answered, Keyword::None},
    {"BCC", K::Bcc, Keyword::AString},
    {"BEFORE", K::Before, Keyword::Date},
    {"BODY", K::Body, Keyword::AString},
    {"CC", K::Cc, Keyword::AString},
    {"DELETED", K::Deleted, Keyword::None},
    {"DRAFT", K::Draft, Keyword::None},
    {"FLAGGED", K::Flagged, Keyword::None},
    {"FROM", K::From, Keyword::AString},
    {"HEADER", K::Header, Keyword::Header},
    {"KEYWORD", K::Keyword, Keyword::Flag},
    {"LARGER", K::Larger, Keyword::Number},
    {"NEW", K::New, Keyword::None},
    {"NOT", K::Not, Keyword::One},
    {"OLD", K::Old, Keyword::None},
    {"ON", K::On, Keyword::Date},
    {"OR", K::Or, Keyword::Two},
    {"RECENT", K::Recent, Keyword::None},
    {"SEEN", K::Seen, Keyword::None},
    {"SENTBEFORE", K::SentBefore, Keyword::Date},
    {"SENTON", K::SentOn, Keyword::Date},
    {"SENTSINCE", K::SentSince, Keyword::Date},
    {"SINCE", K::Since, Keyword::Date},
    {"SMALLER", K::Smaller, Keyword::Number},
    {"SUBJECT", K::Subject, Keyword::AString},
    {"TEXT", K::Text, Keyword::AString},
    {"TO", K::To, Keyword::AString},
    {"UID", K::Uid, Keyword::Set},
    {"UNANSWERED", K::Unanswered, Keyword::None},
    {"UNDELETED", K::Undeleted, Keyword::None},
    {"UNDRAFT", K::Undraft, Keyword::None},
    {"UNFLAGGED", K::Unflagged, Keyword::None},
    {"UNKEYWORD", K::Unkeyword, Keyword::Flag},
    {"UNSEEN", K::Unseen, Keyword::None},
};

// Declared ahead because child and searchKey call each other.
Result<SearchKey> searchKey(Lexer& lx, int depth);

// Each child comes after exactly one space and sits one level deeper.
Result<SearchKey> child(Lexer& lx, int depth) {
  IMAP_CHECK(lx.sp());
  return searchKey(lx, depth + 1);
}

Result<SearchKey> searchKey(Lexer& lx, int depth) {
  // depth starts at 1 from parseSearchKeys and grows with each parenthesis, NOT or OR, so "NOT NOT
  // NOT ..." cannot recurse without bound.
  if (depth > kMaxNesting) return fail("Search criteria nested too deeply");
  SearchKey key;
  // A parenthesized list is an AND of its members, as in "(SEEN FROM x)".
  if (lx.accept('(')) {
    key.kind = K::And;
    while (true) {
      IMAP_TRY(c, searchKey(lx, depth + 1));
      key.children.push_back(std::move(*c));
      if (lx.accept(')')) return key;
      IMAP_CHECK(lx.sp());
    }
  }
  // A set starts with '*' or a non-zero number. Probing on a copy leaves lx in place, so seqSet
  // reads the whole set, such as "2:4,*".
  if (Lexer probe = lx; lx.peek('*') || probe.nzNumber()) {
    IMAP_TRY(set, lx.seqSet());
    key.kind = K::SequenceSet;
    key.set = std::move(*set);
    return key;
  }
  IMAP_TRY(word, lx.atom());
  const std::string name = upperAscii(*word);
  for (const Keyword& k : kKeywords) {
    if (name != k.name) continue;
    key.kind = k.kind;
    switch (k.arg) {
      case Keyword::None: break;
      case Keyword::AString: {
        IMAP_CHECK(lx.sp());
        IMAP_TRY(s, lx.astring());
        key.text = std::move(*s);
        break;
      }
      case Keyword::Flag: {
        IMAP_CHECK(lx.sp());
        // KEYWORD and UNKEYWORD take an atom, so a backslash flag does not parse here.
        IMAP_TRY(f, lx.atom());
        key.text = std::string(*f);
        break;
      }
      case Keyword::Date: {
        IMAP_CHECK(lx.sp());
        IMAP_TRY(d, lx.date());
        key.date = *d;
        break;
      }
      case Keyword::Number: {
        IMAP_CHECK(lx.sp());
        IMAP_TRY(n, lx.number());
        key.number = *n;
        break;
      }
      case Keyword::Set: {
        IMAP_CHECK(lx.sp());
        IMAP_TRY(set, lx.seqSet());
        key.set = std::move(*set);
        break;
      }
      case Keyword::Header: {
        IMAP_CHECK(lx.sp());
        IMAP_TRY(field, lx.astring());
        IMAP_CHECK(lx.sp());
        IMAP_TRY(value, lx.astring());
        // The header field name is upper-cased, while the value keeps its case.
        key.field = upperAscii(*field);
        key.text = std::move(*value);
        break;
      }
      case Keyword::One: {
        IMAP_TRY(c, child(lx, depth));
        key.children.push_back(std::move(*c));
        break;
      }
      case Keyword::Two: {
        IMAP_TRY(a, child(lx, depth));
        IMAP_TRY(b, child(lx, depth));
        key.children.push_back(std::move(*a));
        key.children.push_back(std::move(*b));
        break;
      }
    }
    return key;
  }
  return fail("Unknown search criterion");
}

}  // namespace

// The top level is an implicit AND, so "SEEN LARGER 100" gives an And with two children. Parsing
// stops when atEnd holds after a key; otherwise exactly one space must precede the next key.
Result<SearchKey> parseSearchKeys(Lexer& lx) {
  SearchKey all;
  all.kind = K::And;
  while (true) {
    IMAP_TRY(key, searchKey(lx, 1));
    all.children.push_back(std::move(*key));
    if (lx.atEnd()) return all;
    IMAP_CHECK(lx.sp());
  }
}

}  // namespace pw::imap
