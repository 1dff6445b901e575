// LIST and LSUB.
#include <string_view>

#include "imap/engine/commands/command_table.h"
#include "imap/protocol/mailbox_name.h"
#include "imap/protocol/mailbox_pattern.h"
#include "imap/protocol/response.h"

namespace pw::imap {
namespace {

// Attributes are compared exactly, case included, against the seven special-use names.
bool hasSpecialUse(const MailboxInfo& info) {
  static constexpr std::string_view kUses[] = {"\\All",  "\\Archive", "\\Drafts", "\\Flagged",
                                               "\\Junk", "\\Sent",    "\\Trash"};
  for (const std::string& a : info.attributes) {
    for (std::string_view u : kUses) {
      if (a == u) return true;
    }
  }
  return false;
}

}  // namespace

Reply handleList(Session& s, Command& cmd) {
  const bool lsub = cmd.name == CommandName::Lsub;
  const char* word = lsub ? "LSUB " : "LIST ";
  const auto& args = std::get<ListArgs>(cmd.args);
  // LSUB and a LIST restricted to subscribed mailboxes both ask the backend only for subscribed
  // mailboxes.
  auto mailboxes = s.user()->ListMailboxes(lsub || args.subscribedOnly);
  if (!mailboxes) return Reply::no(mailboxes.error().text());
  if (args.pattern.empty()) {
    // LIST "" "": the hierarchy delimiter and the root of the reference.
    if (!lsub) {
      // With no mailboxes the delimiter falls back to "/"; otherwise the first mailbox's delimiter
      // speaks for the whole hierarchy, and an empty delimiter is written NIL.
      const std::string delimiter = mailboxes->empty() ? "/" : mailboxes->front()->Info().delimiter;
      std::string line = "LIST (\\Noselect) ";
      if (delimiter.empty()) {
        line += "NIL";
      } else {
        appendQuoted(line, delimiter);
      }
      line += " \"\"";
      s.untagged(line);
    }
    // LSUB with an empty pattern writes no untagged line.
    return Reply::ok(lsub ? "LSUB completed" : "LIST completed");
  }
  // The reference and the pattern are combined into one pattern before any mailbox is matched.
  const std::string pattern = listPattern(args.reference, args.pattern);
  for (const MailboxPtr& mailbox : *mailboxes) {
    const MailboxInfo info = mailbox->Info();
    if (!matchesPattern(pattern, info.name, info.delimiter)) continue;
    // A mailbox must match the pattern and, if special-use selection was asked for, also carry a
    // special-use attribute.
    if (args.specialUseOnly && !hasSpecialUse(info)) continue;
    std::string line = word;
    appendFlagList(line, info.attributes);
    line.push_back(' ');
    if (info.delimiter.empty()) {
      line += "NIL";
    } else {
      appendQuoted(line, info.delimiter);
    }
    line.push_back(' ');
    appendString(line, encodeMailboxName(info.name));
    s.untagged(line);
  }
  return Reply::ok(lsub ? "LSUB completed" : "LIST completed");
}

}  // namespace pw::imap
