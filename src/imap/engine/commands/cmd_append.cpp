// APPEND: a message given as a literal, stored through the target mailbox.
#include "imap/engine/commands/command_table.h"

namespace pw::imap {

Reply handleAppend(Session& s, Command& cmd) {
  auto& args = std::get<AppendArgs>(cmd.args);
  auto mailbox = s.user()->GetMailbox(args.mailbox);
  if (!mailbox) return Reply::no(mailbox.error().text());
  if (auto r = (*mailbox)->CreateMessage(args.flags, args.date, args.message); !r) {
    return Reply::no(r.error().text());
  }
  // A message appended to the selected mailbox is announced by the
  // dispatcher's report (EXISTS) before the tagged reply.
  return Reply::ok("APPEND completed");
}

}  // namespace pw::imap
