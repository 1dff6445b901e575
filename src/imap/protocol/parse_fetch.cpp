// FETCH items: names, body sections and partial ranges.
#include "imap/protocol/grammar.h"
#include "imap/protocol/imap_limits.h"
#include "imap/protocol/try.h"

namespace pw::imap {
namespace {

// Builds an item with only its kind set; every other field keeps its default.
FetchItem simple(FetchItem::Kind kind) {
  FetchItem item;
  item.kind = kind;
  return item;
}

// Reads " (", then astrings separated by single spaces up to ')'. Field names are stored in upper
// case, and "()" fails because astring needs an argument.
Result<std::vector<std::string>> headerList(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  IMAP_CHECK(lx.expect('('));
  std::vector<std::string> fields;
  while (true) {
    IMAP_TRY(f, lx.astring());
    fields.push_back(upperAscii(*f));
    if (lx.accept(')')) return fields;
    IMAP_CHECK(lx.sp());
  }
}

// After "[": section-spec "]".
Result<Section> section(Lexer& lx) {
  Section sec;
  if (lx.accept(']')) return sec;
  bool wantText = true;
  // Part numbers, nz-number *("." nz-number), then maybe "." and a text.
  while (true) {
    // Numbers are tried on a copy, so a non-number such as "HEADER" leaves lx untouched for
    // keyword().
    Lexer probe = lx;
    auto n = probe.nzNumber();
    if (!n) break;
    lx = probe;
    // The depth of part numbers is bounded by kMaxNesting.
    if (sec.part.size() >= static_cast<std::size_t>(kMaxNesting)) return fail("Invalid section");
    sec.part.push_back(*n);
    // A part number with no '.' after it ends the spec, as in "1.2]"; "1.2.TEXT]" goes on to read
    // the text.
    if (!lx.accept('.')) {
      wantText = false;
      break;
    }
  }
  if (wantText) {
    IMAP_TRY(word, lx.keyword());
    const std::string text = upperAscii(*word);
    if (text == "HEADER") {
      sec.text = Section::Text::Header;
    } else if (text == "HEADER.FIELDS" || text == "HEADER.FIELDS.NOT") {
      sec.text = text == "HEADER.FIELDS" ? Section::Text::HeaderFields : Section::Text::HeaderFieldsNot;
      IMAP_TRY(fields, headerList(lx));
      sec.fields = std::move(*fields);
    } else if (text == "TEXT") {
      sec.text = Section::Text::Text;
    } else if (text == "MIME" && !sec.part.empty()) {
      sec.text = Section::Text::Mime;
    } else {
      return fail("Invalid section");
    }
  }
  IMAP_CHECK(lx.expect(']'));
  return sec;
}

Result<FetchItem> fetchAtt(Lexer& lx) {
  IMAP_TRY(word, lx.keyword());
  const std::string name = upperAscii(*word);
  using K = FetchItem::Kind;
  if (name == "ENVELOPE") return simple(K::Envelope);
  if (name == "FLAGS") return simple(K::Flags);
  if (name == "INTERNALDATE") return simple(K::InternalDate);
  if (name == "RFC822") return simple(K::Rfc822);
  if (name == "RFC822.HEADER") return simple(K::Rfc822Header);
  if (name == "RFC822.SIZE") return simple(K::Rfc822Size);
  if (name == "RFC822.TEXT") return simple(K::Rfc822Text);
  if (name == "BODYSTRUCTURE") return simple(K::BodyStructure);
  if (name == "UID") return simple(K::Uid);
  // BODY without '[' is the structure item; BODY.PEEK always needs a section.
  if (name != "BODY" && name != "BODY.PEEK") return fail("Invalid fetch item");
  if (!lx.accept('[')) {
    if (name == "BODY") return simple(K::Body);
    return fail("Invalid fetch item");
  }
  FetchItem item;
  item.kind = K::BodySection;
  item.peek = name == "BODY.PEEK";
  IMAP_TRY(sec, section(lx));
  item.section = std::move(*sec);
  if (lx.accept('<')) {
    IMAP_TRY(origin, lx.number());
    IMAP_CHECK(lx.expect('.'));
    IMAP_TRY(count, lx.nzNumber());
    IMAP_CHECK(lx.expect('>'));
    // In "<0.100>", the origin may be 0, but the count must be non-zero.
    item.partial = Partial{*origin, *count};
  }
  return item;
}

}  // namespace

Result<std::vector<FetchItem>> parseFetchItems(Lexer& lx) {
  using K = FetchItem::Kind;
  std::vector<FetchItem> items;
  // A parenthesized list needs at least one item; "()" fails in fetchAtt.
  if (lx.accept('(')) {
    while (true) {
      IMAP_TRY(item, fetchAtt(lx));
      items.push_back(std::move(*item));
      if (lx.accept(')')) return items;
      IMAP_CHECK(lx.sp());
    }
  }
  // The macro word is read on a copy, so when it is not ALL, FAST or FULL, fetchAtt reads it again
  // from the start.
  Lexer probe = lx;
  if (auto word = probe.keyword(); word) {
    const std::string macro = upperAscii(*word);
    if (macro == "ALL" || macro == "FAST" || macro == "FULL") {
      lx = probe;
      // FAST is FLAGS, INTERNALDATE and RFC822.SIZE; ALL adds ENVELOPE, and FULL adds ENVELOPE and
      // BODY.
      items = {simple(K::Flags), simple(K::InternalDate), simple(K::Rfc822Size)};
      if (macro != "FAST") items.push_back(simple(K::Envelope));
      if (macro == "FULL") items.push_back(simple(K::Body));
      return items;
    }
  }
  IMAP_TRY(item, fetchAtt(lx));
  items.push_back(std::move(*item));
  return items;
}

}  // namespace pw::imap
