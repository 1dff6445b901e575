/*
 * Decides whether one stored message matches a SEARCH key tree. `withResolvedSets` first turns `*`
 * in UID and sequence sets into the mailbox's current bounds, and `matches` then recurses through
 * And, Or and Not. Flag, date and address keys read the stored record. Body, text, header and size
 * keys go through `Candidate`, which loads the message content once, on first need. Text
 * comparisons ignore ASCII case.
 */
#include "imap/service/search_match.h"

#include <cstring>

#include "base/text.h"
#include "base/time.h"

namespace pw::imap {
namespace {

// Stops at the first entry equal to `flag` ignoring case.
bool hasFlag(const Candidate& m, std::string_view flag) {
  for (const std::string& f : m.flags) {
    if (equalFold(f, flag)) return true;
  }
  return false;
}

// -1, 0, 1 as the stored Date's calendar day (in its own zone) is before, on
// or after `d`.
int compareDay(const Time& t, const Date& d) {
  // Compares year, then month, then day: with year and month equal, a stored day of 5 against a
  // wanted day of 10 gives -1.
  const Civil c = civil(t);
  if (c.year != d.year) return c.year < d.year ? -1 : 1;
  if (c.month != d.month) return c.month < d.month ? -1 : 1;
  if (c.day != d.day) return c.day < d.day ? -1 : 1;
  return 0;
}

// Recipients are joined with ", " so one TO search term sees all of them as a single text.
std::string joinedTo(const store::Email& e) {
  std::string out;
  for (const std::string& to : store::items(e.To)) {
    if (!out.empty()) out += ", ";
    out += to;
  }
  return out;
}

}  // namespace

const MessageContent& Candidate::content() const {
  // The first call reads the message, possibly from a file; every later call reuses the cached
  // content.
  if (!content_) content_ = MessageContent::of(email);
  return *content_;
}

uint64_t Candidate::size() const {
  if (!content_ && email.hasRawData()) {
    if (auto n = email.rawSize()) return *n;  // no need to read the file
  }
  // With no raw size known, or content already loaded, the size is that of the loaded message.
  return content().size();
}

bool containsNoCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  const char first = needle[0];
  const char lower = toLowerAscii(first);
  // Only ASCII letters get a second case; any other first byte is matched as itself.
  const char upper = static_cast<char>(lower >= 'a' && lower <= 'z' ? lower - 'a' + 'A' : lower);
  const std::string_view rest = needle.substr(1);
  // The earlier size check keeps this from underflowing, and the compare at each start `i` up to
  // `last` stays inside `haystack`.
  const std::size_t last = haystack.size() - needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    const char c = haystack[i];
    if (c != lower && c != upper) continue;
    // Example: needle "re" in "Fwd: RE:" passes the first-byte test at "R" and then compares "E"
    // with "e".
    if (equalFold(haystack.substr(i + 1, rest.size()), rest)) return true;
  }
  return false;
}

// Walks the header line by line, collecting a field's value with its folded continuations and
// testing it only when the field ends, so a term split across a fold still matches.
bool headerFieldContains(std::string_view header, std::string_view field, std::string_view text) {
  bool inField = false;  // the current line belongs to a field named `field`
  std::string value;
  bool found = false;
  auto finish = [&] {
    if (inField && containsNoCase(value, text)) found = true;
    value.clear();
  };
  std::size_t pos = 0;
  while (pos < header.size() && !found) {
    std::size_t lf = header.find('\n', pos);
    const std::size_t next = lf == std::string_view::npos ? header.size() : lf + 1;
    std::string_view line = header.substr(pos, next - pos);
    pos = next;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // An empty line ends the header block; later lines are not fields.
    if (line.empty()) break;  // the end of the header block
    if (line.front() == ' ' || line.front() == '\t') {
      if (inField) value.append(line);  // a folded continuation
      continue;
    }
    finish();
    const std::size_t colon = line.find(':');
    // The name before the colon is trimmed on the right and compared ignoring case; a line with no
    // colon ends any field in progress.
    inField = colon != std::string_view::npos && equalFold(trimRight(line.substr(0, colon)), field);
    if (inField) value.assign(trimLeft(line.substr(colon + 1)));
  }
  // The last field has no following line to end it, so it is tested here.
  if (!found) finish();
  return found;
}

bool matches(const SearchKey& key, const Candidate& m, const SearchBounds& bounds) {
  using K = SearchKey::Kind;
  const store::Email& e = m.email;
  switch (key.kind) {
    case K::And:
      for (const SearchKey& child : key.children) {
        if (!matches(child, m, bounds)) return false;
      }
      return true;
    case K::Or:
      for (const SearchKey& child : key.children) {
        if (matches(child, m, bounds)) return true;
      }
      return false;
    // A Not with no child matches every message.
    case K::Not: return key.children.empty() || !matches(key.children.front(), m, bounds);
    case K::All: return true;
    case K::Answered: return hasFlag(m, "\\Answered");
    case K::Unanswered: return !hasFlag(m, "\\Answered");
    case K::Deleted: return m.deleted;
    case K::Undeleted: return !m.deleted;
    case K::Draft: return hasFlag(m, "\\Draft");
    case K::Undraft: return !hasFlag(m, "\\Draft");
    case K::Flagged: return hasFlag(m, "\\Flagged");
    case K::Unflagged: return !hasFlag(m, "\\Flagged");
    // FETCH reports \Recent for every unread message, so recent means unread.
    case K::New: return !m.read;
    case K::Old: return m.read;
    case K::Recent: return !m.read;
    case K::Seen: return m.read;
    case K::Unseen: return !m.read;
    case K::Keyword: return hasFlag(m, key.text);
    case K::Unkeyword: return !hasFlag(m, key.text);
    case K::Bcc:
    // Bcc and Cc never match.
    case K::Cc: return false;
    case K::From: return containsNoCase(e.From, key.text);
    case K::To: return containsNoCase(joinedTo(e), key.text);
    case K::Subject: return containsNoCase(e.Subject, key.text);
    case K::Body: return containsNoCase(m.content().text(), key.text);
    case K::Text: return containsNoCase(m.content().whole(), key.text);
    case K::Header: return headerFieldContains(m.content().header(), key.field, key.text);
    case K::Before:
    // Before and SentBefore both compare the stored Date's day, as do the On and Since pairs
    // below.
    case K::SentBefore: return compareDay(e.Date, key.date) < 0;
    case K::On:
    case K::SentOn: return compareDay(e.Date, key.date) == 0;
    case K::Since:
    case K::SentSince: return compareDay(e.Date, key.date) >= 0;
    // Both size comparisons are strict: a message of exactly `key.number` bytes matches neither.
    case K::Larger: return m.size() > key.number;
    case K::Smaller: return m.size() < key.number;
    // A UID of 0 never matches; `*` in the set has already been resolved to `bounds.maxUid`.
    case K::Uid: return m.uid != 0 && key.set.contains(m.uid, bounds.maxUid);
    case K::SequenceSet: return m.seq != 0 && key.set.contains(m.seq, bounds.maxSeq);
  }
  return false;
}

// Takes the key by value and rewrites every Uid and SequenceSet node in the tree, so `matches`
// sees concrete numbers.
SearchKey withResolvedSets(SearchKey key, const SearchBounds& bounds) {
  if (key.kind == SearchKey::Kind::Uid) key.set = key.set.resolved(bounds.maxUid);
  if (key.kind == SearchKey::Kind::SequenceSet) key.set = key.set.resolved(bounds.maxSeq);
  for (SearchKey& child : key.children) child = withResolvedSets(std::move(child), bounds);
  return key;
}

}  // namespace pw::imap
