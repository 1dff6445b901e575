// Mailbox commands: SELECT, EXAMINE, CREATE, DELETE, RENAME, SUBSCRIBE,
// UNSUBSCRIBE, STATUS, NAMESPACE.
#include <fmt/format.h>

#include "imap/engine/commands/command_table.h"
#include "imap/protocol/mailbox_name.h"
#include "imap/protocol/response.h"

namespace pw::imap {
namespace {

// Used as FLAGS when the backend reports none, and as the base of PERMANENTFLAGS, which then also
// gets \* so that clients may create keywords.
const std::vector<std::string> kDefaultFlags = {"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft"};

std::string flagList(const std::vector<std::string>& flags) {
  std::string out;
  appendFlagList(out, flags);
  return out;
}

}  // namespace

Reply handleSelect(Session& s, Command& cmd) {
  const bool examine = cmd.name == CommandName::Examine;
  const std::string& name = std::get<MailboxArgs>(cmd.args).mailbox;
  // Selecting closes the mailbox selected before, also when it fails.
  s.deselect();
  // Any failure from here on leaves the session with no mailbox selected, since deselect already
  // ran.
  auto mailbox = s.user()->GetMailbox(name);
  if (!mailbox) return Reply::no(mailbox.error().text());
  auto status = (*mailbox)->Status(
      {StatusItem::Messages, StatusItem::Recent, StatusItem::Unseen, StatusItem::UidNext, StatusItem::UidValidity});
  if (!status) return Reply::no(status.error().text());
  auto uids = (*mailbox)->VisibleUids();
  if (!uids) return Reply::no(uids.error().text());
  const MailboxStatus& st = *status;
  // EXISTS is taken from the view's size, so the view is filled with the visible UIDs first;
  // st.messages is not used.
  s.view().reset(std::move(*uids));

  const auto& flags = st.flags.empty() ? kDefaultFlags : st.flags;
  std::vector<std::string> permanent = st.permanentFlags;
  if (permanent.empty()) {
    permanent = kDefaultFlags;
    permanent.push_back("\\*");
  }
  // EXAMINE answers an empty PERMANENTFLAGS list: nothing can be stored in a read-only mailbox.
  if (examine) permanent.clear();
  s.untagged("FLAGS " + flagList(flags));
  s.untagged(fmt::format("{} EXISTS", s.view().size()));
  s.untagged(fmt::format("{} RECENT", st.recent));
  // A firstUnseen of 0 means no unseen message, and the UNSEEN code is left out.
  if (st.firstUnseen > 0) s.untagged(fmt::format("OK [UNSEEN {}] First unseen", st.firstUnseen));
  s.untagged("OK [PERMANENTFLAGS " + flagList(permanent) + "] Flags permitted");
  s.untagged(fmt::format("OK [UIDVALIDITY {}] UIDs valid", st.uidValidity));
  s.untagged(fmt::format("OK [UIDNEXT {}] Predicted next UID", st.uidNext));
  // The mailbox becomes selected only after every untagged response is written, and only on this
  // success path.
  s.select(std::move(*mailbox), examine);
  return Reply::ok(examine ? "[READ-ONLY] EXAMINE completed" : "[READ-WRITE] SELECT completed");
}

Reply handleCreate(Session& s, Command& cmd) {
  if (auto r = s.user()->CreateMailbox(std::get<MailboxArgs>(cmd.args).mailbox); !r) {
    return Reply::no(r.error().text());
  }
  return Reply::ok("CREATE completed");
}

Reply handleDelete(Session& s, Command& cmd) {
  if (auto r = s.user()->DeleteMailbox(std::get<MailboxArgs>(cmd.args).mailbox); !r) {
    return Reply::no(r.error().text());
  }
  return Reply::ok("DELETE completed");
}

Reply handleRename(Session& s, Command& cmd) {
  const auto& args = std::get<RenameArgs>(cmd.args);
  if (auto r = s.user()->RenameMailbox(args.from, args.to); !r) return Reply::no(r.error().text());
  return Reply::ok("RENAME completed");
}

Reply handleSubscribe(Session& s, Command& cmd) {
  const bool subscribe = cmd.name == CommandName::Subscribe;
  // Both SUBSCRIBE and UNSUBSCRIBE need the mailbox to exist, since they go through GetMailbox.
  auto mailbox = s.user()->GetMailbox(std::get<MailboxArgs>(cmd.args).mailbox);
  if (!mailbox) return Reply::no(mailbox.error().text());
  if (auto r = (*mailbox)->SetSubscribed(subscribe); !r) return Reply::no(r.error().text());
  return Reply::ok(subscribe ? "SUBSCRIBE completed" : "UNSUBSCRIBE completed");
}

Reply handleStatus(Session& s, Command& cmd) {
  const auto& args = std::get<StatusArgs>(cmd.args);
  auto mailbox = s.user()->GetMailbox(args.mailbox);
  if (!mailbox) return Reply::no(mailbox.error().text());
  auto status = (*mailbox)->Status(args.items);
  if (!status) return Reply::no(status.error().text());
  std::string line = "STATUS ";
  // The name is echoed as the client gave it, not as the backend stores it.
  appendAString(line, encodeMailboxName(args.mailbox));
  line += " (";
  // Values come in the order the client asked for them, separated by single spaces; for MESSAGES
  // then UIDNEXT with 3 messages and next UID 7 this gives "(MESSAGES 3 UIDNEXT 7)".
  for (std::size_t i = 0; i < args.items.size(); ++i) {
    const StatusItem item = args.items[i];
    uint32_t value = 0;
    switch (item) {
      case StatusItem::Messages: value = status->messages; break;
      case StatusItem::Recent: value = status->recent; break;
      case StatusItem::UidNext: value = status->uidNext; break;
      case StatusItem::UidValidity: value = status->uidValidity; break;
      case StatusItem::Unseen: value = status->unseen; break;
    }
    fmt::format_to(std::back_inserter(line), "{}{} {}", i > 0 ? " " : "", statusItemName(item), value);
  }
  line += ")";
  s.untagged(line);
  return Reply::ok("STATUS completed");
}

Reply handleNamespace(Session& s, Command&) {
  // A fixed answer: a single personal namespace with an empty prefix and "/" as delimiter, with no
  // other-users or shared namespaces, whatever delimiter the backend reports to LIST.
  s.untagged("NAMESPACE ((\"\" \"/\")) NIL NIL");
  return Reply::ok("NAMESPACE completed");
}

}  // namespace pw::imap
