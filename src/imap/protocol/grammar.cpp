/*
 * Parses one IMAP command frame into a Command. parseCommand reads the tag, the command word and
 * an optional UID prefix, finds the matching row of kGrammar and hands the Lexer to that row's
 * argument parser, then requires the frame to end. Each argument parser consumes its arguments in
 * order, chaining steps through IMAP_TRY and IMAP_CHECK, and builds one alternative of
 * CommandArgs. literalContext reuses appendHead on a frame still in progress to tell whether the
 * literal it announces is an APPEND message, and for which mailbox.
 */
#include "imap/protocol/grammar.h"

#include <array>

#include "imap/protocol/imap_limits.h"
#include "imap/protocol/mailbox_name.h"
#include "imap/protocol/try.h"

namespace pw::imap {
namespace {

// Consumes nothing, so parseCommand's end check rejects any argument given to these commands.
Result<CommandArgs> noArgs(Lexer&) { return CommandArgs(NoArgs{}); }

// A mailbox name: an astring in modified UTF-7, given in UTF-8 with INBOX in
// its canonical case.
Result<std::string> mailboxName(Lexer& lx) {
  IMAP_TRY(wire, lx.astring());
  IMAP_TRY(name, decodeMailboxName(*wire));
  return canonicalMailbox(std::move(*name));
}

Result<CommandArgs> mailboxArg(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  IMAP_TRY(name, mailboxName(lx));
  return CommandArgs(MailboxArgs{std::move(*name)});
}

Result<CommandArgs> loginArgs(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  IMAP_TRY(user, lx.astring());
  IMAP_CHECK(lx.sp());
  IMAP_TRY(pass, lx.astring());
  return CommandArgs(LoginArgs{std::move(*user), std::move(*pass)});
}

Result<CommandArgs> authenticateArgs(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  IMAP_TRY(mech, lx.atom());
  AuthenticateArgs a;
  a.mechanism = upperAscii(*mech);
  if (lx.accept(' ')) {
    IMAP_TRY(ir, lx.atom());  // base64 or "=", both atom characters
    a.initialResponse = std::string(*ir);
  }
  return CommandArgs(std::move(a));
}

Result<CommandArgs> renameArgs(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  IMAP_TRY(from, mailboxName(lx));
  IMAP_CHECK(lx.sp());
  IMAP_TRY(to, mailboxName(lx));
  return CommandArgs(RenameArgs{std::move(*from), std::move(*to)});
}

// "(" [atom *(SP atom)] ")", upper-cased.
Result<std::vector<std::string>> optionList(Lexer& lx) {
  // The limit is checked after adding, so 16 options pass and a 17th fails.
  IMAP_CHECK(lx.expect('('));
  std::vector<std::string> out;
  if (lx.accept(')')) return out;
  while (true) {
    IMAP_TRY(word, lx.atom());
    out.push_back(upperAscii(*word));
    if (out.size() > 16) return fail("Too many LIST options");
    if (lx.accept(')')) return out;
    IMAP_CHECK(lx.sp());
  }
}

// LIST [(selection options)] reference pattern [RETURN (return options)]:
// the extended form (RFC 5258) as far as clients use it to find the
// special-use mailboxes (RFC 6154). Return options are accepted: every LIST
// line carries the special-use and children attributes anyway.
Result<CommandArgs> listArgs(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  ListArgs a;
  if (lx.peek('(')) {
    IMAP_TRY(options, optionList(lx));
    for (const std::string& o : *options) {
      if (o == "SPECIAL-USE") {
        a.specialUseOnly = true;
      } else if (o == "SUBSCRIBED") {
        a.subscribedOnly = true;
      } else if (o != "RECURSIVEMATCH" && o != "REMOTE") {
        return fail("Unknown LIST option");
      }
    }
    IMAP_CHECK(lx.sp());
  }
  IMAP_TRY(wireRef, lx.astring());
  IMAP_CHECK(lx.sp());
  IMAP_TRY(wirePattern, lx.listMailbox());
  if (!lx.atEnd()) {
    IMAP_CHECK(lx.sp());
    IMAP_TRY(word, lx.atom());
    if (upperAscii(*word) != "RETURN") return fail("Unexpected extra arguments");
    IMAP_CHECK(lx.sp());
    IMAP_TRY(returned, optionList(lx));
  }
  // Reference and pattern are decoded only after the whole line has been read. Unlike mailboxName,
  // they are not passed through canonicalMailbox; the reference was read as an astring and the
  // pattern through listMailbox.
  IMAP_TRY(ref, decodeMailboxName(*wireRef));
  IMAP_TRY(pattern, decodeMailboxName(*wirePattern));
  a.reference = std::move(*ref);
  a.pattern = std::move(*pattern);
  return CommandArgs(std::move(a));
}

Result<CommandArgs> statusArgs(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  IMAP_TRY(name, mailboxName(lx));
  IMAP_CHECK(lx.sp());
  IMAP_CHECK(lx.expect('('));
  StatusArgs a;
  a.mailbox = std::move(*name);
  while (true) {
    // At least one item is required, so "()" fails; a repeated item is added again.
    IMAP_TRY(word, lx.atom());
    static constexpr std::array<StatusItem, 5> kItems = {StatusItem::Messages, StatusItem::Recent, StatusItem::UidNext,
                                                         StatusItem::UidValidity, StatusItem::Unseen};
    bool found = false;
    for (StatusItem item : kItems) {
      if (equalsNoCase(*word, statusItemName(item))) {
        a.items.push_back(item);
        found = true;
      }
    }
    if (!found) return fail("Unknown status item");
    if (lx.accept(')')) break;
    IMAP_CHECK(lx.sp());
  }
  return CommandArgs(std::move(a));
}

// APPEND's arguments before the message: the lexer is left at its literal.
Result<AppendArgs> appendHead(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  IMAP_TRY(name, mailboxName(lx));
  IMAP_CHECK(lx.sp());
  AppendArgs a;
  a.mailbox = std::move(*name);
  // Flags and date are each optional and recognised by their first character, '(' and '"'; after
  // them the next character must open the literal.
  if (lx.peek('(')) {
    IMAP_TRY(flags, lx.flagList());
    a.flags = std::move(*flags);
    IMAP_CHECK(lx.sp());
  }
  if (lx.peek('"')) {
    IMAP_TRY(date, lx.dateTime());
    a.date = *date;
    IMAP_CHECK(lx.sp());
  }
  // The lexer is left at '{', which lets literalContext check the rest of the frame as an
  // announcement.
  if (!lx.peek('{')) return fail("Expected a literal with the message");
  return a;
}

Result<CommandArgs> appendArgs(Lexer& lx) {
  IMAP_TRY(a, appendHead(lx));
  IMAP_TRY(msg, lx.messageLiteral());
  a->message = std::move(*msg);
  return CommandArgs(std::move(*a));
}

// "{" 1*DIGIT ["+"] "}" CRLF and nothing more.
bool isLiteralAnnouncement(std::string_view s) {
  // Accepts CRLF or a bare LF. "{42}\r\n" and "{42+}\n" pass, while "{}\r\n", "{+}\r\n" and
  // anything with text after the closing brace fail.
  if (s.ends_with("\r\n")) {
    s.remove_suffix(2);
  } else if (s.ends_with('\n')) {
    s.remove_suffix(1);
  } else {
    return false;
  }
  if (s.size() < 3 || s.front() != '{' || s.back() != '}') return false;
  s = s.substr(1, s.size() - 2);
  if (s.ends_with('+')) s.remove_suffix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<CommandArgs> idArgs(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  IdArgs a;
  // A bare NIL, in any letter case, stands for no parameters.
  if (!lx.accept('(')) {
    IMAP_TRY(nil, lx.atom());
    if (!equalsNoCase(*nil, "NIL")) return fail("Expected a parameter list or NIL");
    return CommandArgs(std::move(a));
  }
  while (!lx.accept(')')) {
    if (!a.params.empty()) IMAP_CHECK(lx.sp());
    IMAP_TRY(key, lx.string());
    IMAP_CHECK(lx.sp());
    IMAP_TRY(value, lx.nstring());
    // Checked after each pair is read: a 31st pair, or a key or value longer than kMaxIdValue
    // bytes, fails the command. A NIL value has no length to check.
    if (a.params.size() >= kMaxIdPairs || key->size() > kMaxIdValue || (*value && (*value)->size() > kMaxIdValue)) {
      return fail("Too many or too long ID parameters");
    }
    a.params.emplace_back(std::move(*key), std::move(*value));
  }
  return CommandArgs(std::move(a));
}

Result<CommandArgs> searchArgs(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  SearchArgs a;
  // "CHARSET" is no search key, so it can be told apart by looking ahead.
  Lexer probe = lx;
  if (auto word = probe.atom(); word && equalsNoCase(*word, "CHARSET")) {
    lx = probe;
    IMAP_CHECK(lx.sp());
    IMAP_TRY(cs, lx.astring());
    a.charset = upperAscii(*cs);
    IMAP_CHECK(lx.sp());
  }
  IMAP_TRY(keys, parseSearchKeys(lx));
  a.criteria = std::move(*keys);
  return CommandArgs(std::move(a));
}

Result<CommandArgs> fetchArgs(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  IMAP_TRY(set, lx.seqSet());
  IMAP_CHECK(lx.sp());
  IMAP_TRY(items, parseFetchItems(lx));
  return CommandArgs(FetchArgs{std::move(*set), std::move(*items)});
}

Result<CommandArgs> storeArgs(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  IMAP_TRY(set, lx.seqSet());
  IMAP_CHECK(lx.sp());
  StoreArgs a;
  a.set = std::move(*set);
  // An optional sign picks the operation; without one the flags replace the current set.
  if (lx.accept('+')) {
    a.op = FlagOp::Add;
  } else if (lx.accept('-')) {
    a.op = FlagOp::Remove;
  }
  IMAP_TRY(word, lx.keyword());
  const std::string item = upperAscii(*word);
  // The item name is compared after upper-casing, so "flags.silent" is accepted too.
  if (item == "FLAGS.SILENT") {
    a.silent = true;
  } else if (item != "FLAGS") {
    return fail("Invalid STORE item");
  }
  IMAP_CHECK(lx.sp());
  if (lx.peek('(')) {
    IMAP_TRY(flags, lx.flagList());
    a.flags = std::move(*flags);
  } else {
    // Without parentheses, one or more flags separated by single spaces are read until no space
    // follows.
    while (true) {
      IMAP_TRY(f, lx.flag());
      a.flags.push_back(std::move(*f));
      if (!lx.accept(' ')) break;
    }
  }
  return CommandArgs(std::move(a));
}

Result<CommandArgs> copyArgs(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  IMAP_TRY(set, lx.seqSet());
  IMAP_CHECK(lx.sp());
  IMAP_TRY(name, mailboxName(lx));
  return CommandArgs(CopyArgs{std::move(*set), std::move(*name)});
}

Result<CommandArgs> uidExpungeArgs(Lexer& lx) {
  IMAP_CHECK(lx.sp());
  IMAP_TRY(set, lx.seqSet());
  return CommandArgs(UidExpungeArgs{std::move(*set)});
}

using ArgParser = Result<CommandArgs> (*)(Lexer&);

struct GrammarEntry {
  const char* name;
  CommandName command;
  ArgParser args;
  bool uidForm;  // may follow "UID" (a name may have one entry with and one without)
};

// Rows are searched in order. Plain EXPUNGE must come before its UID row, because a command
// without UID may also match rows marked uidForm. With the order reversed, plain EXPUNGE would be
// parsed with uidExpungeArgs and would require a set.
constexpr GrammarEntry kGrammar[] = {
    {"CAPABILITY", CommandName::Capability, noArgs, false},
    {"NOOP", CommandName::Noop, noArgs, false},
    {"LOGOUT", CommandName::Logout, noArgs, false},
    {"ID", CommandName::Id, idArgs, false},
    {"STARTTLS", CommandName::StartTls, noArgs, false},
    {"AUTHENTICATE", CommandName::Authenticate, authenticateArgs, false},
    {"LOGIN", CommandName::Login, loginArgs, false},
    {"SELECT", CommandName::Select, mailboxArg, false},
    {"EXAMINE", CommandName::Examine, mailboxArg, false},
    {"CREATE", CommandName::Create, mailboxArg, false},
    {"DELETE", CommandName::Delete, mailboxArg, false},
    {"RENAME", CommandName::Rename, renameArgs, false},
    {"SUBSCRIBE", CommandName::Subscribe, mailboxArg, false},
    {"UNSUBSCRIBE", CommandName::Unsubscribe, mailboxArg, false},
    {"LIST", CommandName::List, listArgs, false},
    {"LSUB", CommandName::Lsub, listArgs, false},
    {"STATUS", CommandName::Status, statusArgs, false},
    {"APPEND", CommandName::Append, appendArgs, false},
    {"NAMESPACE", CommandName::Namespace, noArgs, false},
    {"IDLE", CommandName::Idle, noArgs, false},
    {"CHECK", CommandName::Check, noArgs, false},
    {"CLOSE", CommandName::Close, noArgs, false},
    {"EXPUNGE", CommandName::Expunge, noArgs, false},
    {"UNSELECT", CommandName::Unselect, noArgs, false},
    {"SEARCH", CommandName::Search, searchArgs, true},
    {"FETCH", CommandName::Fetch, fetchArgs, true},
    {"STORE", CommandName::Store, storeArgs, true},
    {"COPY", CommandName::Copy, copyArgs, true},
    {"EXPUNGE", CommandName::Expunge, uidExpungeArgs, true},  // after plain EXPUNGE: UID EXPUNGE only
    {"MOVE", CommandName::Move, copyArgs, true},
};

}  // namespace

LiteralContext literalContext(std::string_view frame, std::span<const SpooledLiteral> spooled) {
  LiteralContext ctx;
  Lexer lx(frame, spooled);
  // Any failure leaves the default context, with appendMessage false and an empty mailbox.
  if (!lx.tag() || !lx.accept(' ')) return ctx;
  auto word = lx.atom();
  if (!word || !equalsNoCase(*word, "APPEND")) return ctx;
  auto head = appendHead(lx);
  // The announcement must be all that follows the head. A frame whose APPEND arguments are
  // malformed, or are followed by other text, is therefore not treated as a message literal.
  if (!head || !isLiteralAnnouncement(frame.substr(lx.pos()))) return ctx;
  ctx.appendMessage = true;
  ctx.mailbox = std::move(head->mailbox);
  return ctx;
}

Result<Command> parseCommand(std::string_view frame, std::span<const SpooledLiteral> spooled) {
  Lexer lx(frame, spooled);
  Command cmd;
  IMAP_TRY(tag, lx.tag());
  cmd.tag = std::string(*tag);
  if (!lx.accept(' ')) return fail("Missing command");
  IMAP_TRY(word, lx.atom());
  std::string name = upperAscii(*word);
  // After UID the following atom is the command looked up, and cmd.uid limits the search to rows
  // marked uidForm.
  if (name == "UID") {
    cmd.uid = true;
    IMAP_CHECK(lx.sp());
    IMAP_TRY(sub, lx.atom());
    name = upperAscii(*sub);
  }
  for (const GrammarEntry& g : kGrammar) {
    if (name != g.name || (cmd.uid && !g.uidForm)) continue;
    cmd.name = g.command;
    IMAP_TRY(args, g.args(lx));
    cmd.args = std::move(*args);
    IMAP_CHECK(lx.expectEnd());
    return cmd;
  }
  return fail(cmd.uid ? "Unknown UID command" : "Unknown command");
}

}  // namespace pw::imap
