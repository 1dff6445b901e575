// Parsed IMAP commands: what the parser produces and the engine dispatches.
//
// Every keyword is upper-cased by the parser, INBOX is given in its canonical
// case, system flags in theirs, and the FETCH macros ALL, FAST and FULL are
// already expanded. Strings taken from the client (names, search text) are
// kept byte for byte. Plain value types, thread-compatible (a spooled APPEND
// message is shared by copies).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "imap/protocol/date_time.h"
#include "imap/protocol/literal.h"
#include "imap/protocol/seq_set.h"

namespace pw::imap {

// ---------------------------------------------------------------- FETCH items

// A body section: part numbers, then what of that part.
struct Section {
  enum class Text { Whole, Header, HeaderFields, HeaderFieldsNot, Text, Mime };
  std::vector<uint32_t> part;  // "1.2" -> {1, 2}; empty: the whole message
  Text text = Text::Whole;
  std::vector<std::string> fields;  // HEADER.FIELDS(.NOT), upper-cased

  // The section text between the brackets, e.g. "1.HEADER.FIELDS (FROM TO)".
  std::string toString() const;
  friend bool operator==(const Section&, const Section&) = default;
};

// <origin.count> of a partial fetch.
struct Partial {
  uint32_t origin = 0;
  uint32_t count = 0;  // > 0
  friend bool operator==(const Partial&, const Partial&) = default;
};

struct FetchItem {
  enum class Kind {
    Envelope,
    Flags,
    InternalDate,
    Rfc822,        // the whole message (as BODY[]), answered as RFC822
    Rfc822Header,  // BODY.PEEK[HEADER], answered as RFC822.HEADER
    Rfc822Size,
    Rfc822Text,  // BODY[TEXT], answered as RFC822.TEXT
    Body,        // BODY: the structure without extension data
    BodyStructure,
    Uid,
    BodySection,  // BODY[section]<partial> and BODY.PEEK[...]
  };
  Kind kind = Kind::Flags;
  bool peek = false;               // BODY.PEEK
  Section section;                 // BodySection
  std::optional<Partial> partial;  // BodySection

  // The item as the backend sees it, upper case, e.g. "BODY.PEEK[HEADER]<0.100>".
  std::string name() const;
  // The item's name in the FETCH response, e.g. "BODY[HEADER]<0>".
  std::string responseName() const;
  friend bool operator==(const FetchItem&, const FetchItem&) = default;
};

// ------------------------------------------------------------- SEARCH criteria

struct Date {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  friend bool operator==(const Date&, const Date&) = default;
};

// One node of the criteria tree of RFC 3501 SEARCH.
struct SearchKey {
  enum class Kind {
    And,  // every child matches (a parenthesised list, or the whole command)
    Or,   // two children
    Not,  // one child
    All,
    Answered,
    Deleted,
    Draft,
    Flagged,
    New,
    Old,
    Recent,
    Seen,
    Unanswered,
    Undeleted,
    Undraft,
    Unflagged,
    Unseen,
    Keyword,
    Unkeyword,  // text = the keyword
    Bcc,
    Body,
    Cc,
    From,
    Subject,
    Text,
    To,      // text = the string sought
    Header,  // field (upper-cased) and text
    Before,
    On,
    Since,  // date, compared with the internal date
    SentBefore,
    SentOn,
    SentSince,  // date, compared with the Date field
    Larger,
    Smaller,      // number (octets)
    Uid,          // set of UIDs
    SequenceSet,  // set of sequence numbers
  };
  Kind kind = Kind::All;
  std::string text;
  std::string field;
  Date date;
  uint32_t number = 0;
  SeqSet set;
  std::vector<SearchKey> children;

  // A compact text form for logs and tests, e.g. "(UNSEEN OR FROM "a" UID 1:5)".
  std::string toString() const;
  friend bool operator==(const SearchKey&, const SearchKey&) = default;
};

// ------------------------------------------------------------------- STORE

enum class FlagOp { Set, Add, Remove };  // FLAGS, +FLAGS, -FLAGS
// "FLAGS", "+FLAGS" or "-FLAGS".
const char* flagOpName(FlagOp op);

enum class StatusItem { Messages, Recent, UidNext, UidValidity, Unseen };
const char* statusItemName(StatusItem item);

// ------------------------------------------------------------------ commands

enum class CommandName {
  Capability,
  Noop,
  Logout,
  Id,
  StartTls,
  Authenticate,
  Login,
  Select,
  Examine,
  Create,
  Delete,
  Rename,
  Subscribe,
  Unsubscribe,
  List,
  Lsub,
  Status,
  Append,
  Namespace,
  Idle,
  Check,
  Close,
  Expunge,
  Unselect,
  Search,
  Fetch,
  Store,
  Copy,
  Move,
};
// The command's keyword, e.g. "FETCH".
const char* commandNameText(CommandName name);

struct NoArgs {};
struct LoginArgs {
  std::string user, password;
};
struct AuthenticateArgs {
  std::string mechanism;                       // upper-cased
  std::optional<std::string> initialResponse;  // SASL-IR, base64 as sent ("=" for empty)
};
struct MailboxArgs {
  std::string mailbox;
};
struct RenameArgs {
  std::string from, to;
};
struct ListArgs {
  std::string reference, pattern;
  bool specialUseOnly = false;  // LIST (SPECIAL-USE): mailboxes with a special use only
  bool subscribedOnly = false;  // LIST (SUBSCRIBED)
};
struct StatusArgs {
  std::string mailbox;
  std::vector<StatusItem> items;
};
struct AppendArgs {
  std::string mailbox;
  std::vector<std::string> flags;
  std::optional<DateTime> date;
  LiteralData message;  // in memory, or spooled when large (parser.h)
};
struct IdArgs {
  std::vector<std::pair<std::string, std::optional<std::string>>> params;
};
struct SearchArgs {
  std::optional<std::string> charset;  // upper-cased
  SearchKey criteria;                  // Kind::And over the keys given
};
struct FetchArgs {
  SeqSet set;
  std::vector<FetchItem> items;
};
struct StoreArgs {
  SeqSet set;
  FlagOp op = FlagOp::Set;
  bool silent = false;
  std::vector<std::string> flags;
};
struct CopyArgs {
  SeqSet set;
  std::string mailbox;
};
struct UidExpungeArgs {  // UID EXPUNGE (RFC 4315)
  SeqSet set;
};

using CommandArgs = std::variant<NoArgs, LoginArgs, AuthenticateArgs, MailboxArgs, RenameArgs, ListArgs, StatusArgs,
                                 AppendArgs, IdArgs, SearchArgs, FetchArgs, StoreArgs, CopyArgs, UidExpungeArgs>;

struct Command {
  std::string tag;
  CommandName name = CommandName::Noop;
  bool uid = false;  // UID FETCH / SEARCH / STORE / COPY / MOVE / EXPUNGE
  CommandArgs args;
};

}  // namespace pw::imap
