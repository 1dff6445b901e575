// APPEND: a message given as a literal, stored through the target mailbox,
// with the APPENDUID response code (RFC 4315).
#include <fmt/format.h>

#include "imap/engine/commands/command_table.h"

namespace pw::imap {

Reply handleAppend(Session& s, Command& cmd) {
  auto& args = std::get<AppendArgs>(cmd.args);
  auto mailbox = s.user()->GetMailbox(args.mailbox);
  if (!mailbox) return Reply::no(mailbox.error().text());
  auto r = (*mailbox)->CreateMessage(args.flags, args.date, args.message);
  if (!r) return Reply::no(r.error().text());
  // A message appended to the selected mailbox is announced by the
  // dispatcher's report (EXISTS) before the tagged reply.
  if (r->uid == 0 || r->uidValidity == 0) return Reply::ok("APPEND completed");
  return Reply::ok(fmt::format("[APPENDUID {} {}] APPEND completed", r->uidValidity, r->uid));
}

}  // namespace pw::imap
