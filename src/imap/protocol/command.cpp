/*
 * Turns parsed command values back into IMAP text. Section::toString builds the text between a
 * body section's brackets, and FetchItem::name and responseName wrap it, once for the backend and
 * once for the FETCH response. SearchKey::toString walks the criteria tree recursively through
 * appendKey. The remaining functions map enum values to their protocol keywords. Nothing here
 * parses or checks values: each function reads only its argument and either builds a fresh string
 * or returns a string literal.
 */
#include "imap/protocol/command.h"

#include <fmt/format.h>

#include "imap/protocol/response.h"

namespace pw::imap {

std::string Section::toString() const {
  std::string out;
  for (uint32_t p : part) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string(p);
  }
  // Text::Whole has no name, so a whole part prints only its numbers: part {3} gives "3", and the
  // whole message gives an empty string.
  const char* textName = nullptr;
  switch (text) {
    case Text::Whole: break;
    case Text::Header: textName = "HEADER"; break;
    case Text::HeaderFields: textName = "HEADER.FIELDS"; break;
    case Text::HeaderFieldsNot: textName = "HEADER.FIELDS.NOT"; break;
    case Text::Text: textName = "TEXT"; break;
    case Text::Mime: textName = "MIME"; break;
  }
  if (textName != nullptr) {
    // The dot is needed only after part numbers: {1, 2} with Mime gives "1.2.MIME", and no parts
    // with Header gives "HEADER".
    if (!out.empty()) out.push_back('.');
    out += textName;
  }
  // Only the two field-list kinds carry a parenthesised list, written through appendAString per
  // field with single spaces between; an empty fields vector still yields " ()".
  if (text == Text::HeaderFields || text == Text::HeaderFieldsNot) {
    out += " (";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out.push_back(' ');
      appendAString(out, fields[i]);
    }
    out.push_back(')');
  }
  return out;
}

namespace {

// The BodySection entry is never reached through name() or responseName(), which build that kind
// themselves; the final empty string covers values outside the enum.
const char* simpleName(FetchItem::Kind kind) {
  switch (kind) {
    case FetchItem::Kind::Envelope: return "ENVELOPE";
    case FetchItem::Kind::Flags: return "FLAGS";
    case FetchItem::Kind::InternalDate: return "INTERNALDATE";
    case FetchItem::Kind::Rfc822: return "RFC822";
    case FetchItem::Kind::Rfc822Header: return "RFC822.HEADER";
    case FetchItem::Kind::Rfc822Size: return "RFC822.SIZE";
    case FetchItem::Kind::Rfc822Text: return "RFC822.TEXT";
    case FetchItem::Kind::Body: return "BODY";
    case FetchItem::Kind::BodyStructure: return "BODYSTRUCTURE";
    case FetchItem::Kind::Uid: return "UID";
    case FetchItem::Kind::BodySection: return "BODY";
  }
  return "";
}

}  // namespace

std::string FetchItem::name() const {
  if (kind != Kind::BodySection) return simpleName(kind);
  // The request form keeps PEEK and the full <origin.count>: peek with HEADER and partial {0, 100}
  // gives "BODY.PEEK[HEADER]<0.100>".
  std::string out = peek ? "BODY.PEEK[" : "BODY[";
  out += section.toString();
  out.push_back(']');
  if (partial) out += fmt::format("<{}.{}>", partial->origin, partial->count);
  return out;
}

std::string FetchItem::responseName() const {
  if (kind != Kind::BodySection) return simpleName(kind);
  // The response form drops PEEK and keeps only the origin, so the item above is answered as
  // "BODY[HEADER]<0>".
  std::string out = "BODY[";
  out += section.toString();
  out.push_back(']');
  if (partial) out += fmt::format("<{}>", partial->origin);
  return out;
}

namespace {

// And and SequenceSet map to an empty string because appendKey writes them without a keyword; flag
// keys such as SEEN are written by this name alone.
const char* keyName(SearchKey::Kind k) {
  using K = SearchKey::Kind;
  switch (k) {
    case K::And: return "";
    case K::Or: return "OR";
    case K::Not: return "NOT";
    case K::All: return "ALL";
    case K::Answered: return "ANSWERED";
    case K::Deleted: return "DELETED";
    case K::Draft: return "DRAFT";
    case K::Flagged: return "FLAGGED";
    case K::New: return "NEW";
    case K::Old: return "OLD";
    case K::Recent: return "RECENT";
    case K::Seen: return "SEEN";
    case K::Unanswered: return "UNANSWERED";
    case K::Undeleted: return "UNDELETED";
    case K::Undraft: return "UNDRAFT";
    case K::Unflagged: return "UNFLAGGED";
    case K::Unseen: return "UNSEEN";
    case K::Keyword: return "KEYWORD";
    case K::Unkeyword: return "UNKEYWORD";
    case K::Bcc: return "BCC";
    case K::Body: return "BODY";
    case K::Cc: return "CC";
    case K::From: return "FROM";
    case K::Subject: return "SUBJECT";
    case K::Text: return "TEXT";
    case K::To: return "TO";
    case K::Header: return "HEADER";
    case K::Before: return "BEFORE";
    case K::On: return "ON";
    case K::Since: return "SINCE";
    case K::SentBefore: return "SENTBEFORE";
    case K::SentOn: return "SENTON";
    case K::SentSince: return "SENTSINCE";
    case K::Larger: return "LARGER";
    case K::Smaller: return "SMALLER";
    case K::Uid: return "UID";
    case K::SequenceSet: return "";
  }
  return "";
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes one node and recurses into its children; a node writes no leading or trailing space, and
// its parent adds the separators.
void appendKey(std::string& out, const SearchKey& key) {
  using K = SearchKey::Kind;
  switch (key.kind) {
    case K::And:
      // An And node always gets parentheses, such as the top-level criteria of a SEARCH, and an
      // And with no children prints "()".
      out.push_back('(');
      for (std::size_t i = 0; i < key.children.size(); ++i) {
        if (i > 0) out.push_back(' ');
        appendKey(out, key.children[i]);
      }
      out.push_back(')');
      return;
    case K::Or:
    case K::Not:
      // OR and NOT put a space before each child rather than between children, so the keyword is
      // followed directly by its operands: NOT over SEEN gives "NOT SEEN".
      out += keyName(key.kind);
      for (const SearchKey& c : key.children) {
        out.push_back(' ');
        appendKey(out, c);
      }
      return;
    case K::Keyword:
    case K::Unkeyword:
      out += keyName(key.kind);
      out.push_back(' ');
      // Keywords are appended as they stand, while the string keys below go through appendString.
      out += key.text;
      return;
    case K::Bcc:
    case K::Body:
    case K::Cc:
    case K::From:
    case K::Subject:
    case K::Text:
    case K::To:
      out += keyName(key.kind);
      out.push_back(' ');
      appendString(out, key.text);
      return;
    case K::Header:
      out += "HEADER ";
      // HEADER writes its field name through appendAString and its search text through
      // appendString.
      appendAString(out, key.field);
      out.push_back(' ');
      appendString(out, key.text);
      return;
    case K::Before:
    case K::On:
    case K::Since:
    case K::SentBefore:
    case K::SentOn:
    case K::SentSince:
      // The day and year are written without padding, and the month by its three-letter name from
      // kMonths, indexed by month - 1.
      out += fmt::format("{} {}-{}-{}", keyName(key.kind), key.date.day, kMonths[(key.date.month - 1) % 12],
                         key.date.year);
      return;
    case K::Larger:
    case K::Smaller: out += fmt::format("{} {}", keyName(key.kind), key.number); return;
    case K::Uid:
      out += "UID ";
      out += key.set.toString();
      return;
    case K::SequenceSet: out += key.set.toString(); return;
    // The default branch handles the flag keys from All to Unseen, which take no argument.
    default: out += keyName(key.kind); return;
  }
}

}  // namespace

std::string SearchKey::toString() const {
  std::string out;
  appendKey(out, *this);
  return out;
}

// The trailing return covers values outside the enum and falls back to the replacing form.
const char* flagOpName(FlagOp op) {
  switch (op) {
    case FlagOp::Set: return "FLAGS";
    case FlagOp::Add: return "+FLAGS";
    case FlagOp::Remove: return "-FLAGS";
  }
  return "FLAGS";
}

// statusArgs in the grammar matches client words against these names, case-insensitively, so they
// serve both directions.
const char* statusItemName(StatusItem item) {
  switch (item) {
    case StatusItem::Messages: return "MESSAGES";
    case StatusItem::Recent: return "RECENT";
    case StatusItem::UidNext: return "UIDNEXT";
    case StatusItem::UidValidity: return "UIDVALIDITY";
    case StatusItem::Unseen: return "UNSEEN";
  }
  return "";
}

// The empty string after the switch is returned only for values outside the enum.
const char* commandNameText(CommandName name) {
  switch (name) {
    case CommandName::Capability: return "CAPABILITY";
    case CommandName::Noop: return "NOOP";
    case CommandName::Logout: return "LOGOUT";
    case CommandName::Id: return "ID";
    case CommandName::StartTls: return "STARTTLS";
    case CommandName::Authenticate: return "AUTHENTICATE";
    case CommandName::Login: return "LOGIN";
    case CommandName::Select: return "SELECT";
    case CommandName::Examine: return "EXAMINE";
    case CommandName::Create: return "CREATE";
    case CommandName::Delete: return "DELETE";
    case CommandName::Rename: return "RENAME";
    case CommandName::Subscribe: return "SUBSCRIBE";
    case CommandName::Unsubscribe: return "UNSUBSCRIBE";
    case CommandName::List: return "LIST";
    case CommandName::Lsub: return "LSUB";
    case CommandName::Status: return "STATUS";
    case CommandName::Append: return "APPEND";
    case CommandName::Namespace: return "NAMESPACE";
    case CommandName::Idle: return "IDLE";
    case CommandName::Check: return "CHECK";
    case CommandName::Close: return "CLOSE";
    case CommandName::Expunge: return "EXPUNGE";
    case CommandName::Unselect: return "UNSELECT";
    case CommandName::Search: return "SEARCH";
    case CommandName::Fetch: return "FETCH";
    case CommandName::Store: return "STORE";
    case CommandName::Copy: return "COPY";
    case CommandName::Move: return "MOVE";
  }
  return "";
}

}  // namespace pw::imap
