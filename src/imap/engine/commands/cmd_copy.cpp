// COPY and MOVE (RFC 6851), with the COPYUID response code (RFC 4315).
#include <fmt/format.h>

#include "imap/engine/commands/command_table.h"

namespace pw::imap {
namespace {

// "[COPYUID <validity> <source UIDs> <new UIDs>] ", or "" when nothing was
// copied. The backend copies in mailbox order, so both lists ascend and
// their set forms keep the pairs in step.
std::string copyUidCode(const CopyUids& r) {
  if (r.from.empty() || r.from.size() != r.to.size() || r.uidValidity == 0) return {};
  return fmt::format("[COPYUID {} {} {}] ", r.uidValidity, SeqSet::fromNumbers(r.from).toString(),
                     SeqSet::fromNumbers(r.to).toString());
}

}  // namespace

Reply handleCopy(Session& s, Command& cmd) {
  const auto& args = std::get<CopyArgs>(cmd.args);
  const SeqSet uids = cmd.uid ? args.set.compacted() : s.view().uidsOf(args.set);
  if (uids.empty()) return Reply::ok("COPY completed");
  auto r = s.mailbox()->CopyMessages(true, uids, args.mailbox);
  if (!r) return Reply::no(r.error().text());
  return Reply::ok(copyUidCode(*r) + "COPY completed");
}

// The copies' UIDs come in an untagged OK before the EXPUNGE responses,
// which the dispatcher's report writes before the tagged reply.
Reply handleMove(Session& s, Command& cmd) {
  if (s.readOnly()) return Reply::no("Mailbox is read-only");
  const auto& args = std::get<CopyArgs>(cmd.args);
  const SeqSet uids = cmd.uid ? args.set.compacted() : s.view().uidsOf(args.set);
  if (uids.empty()) return Reply::ok("MOVE completed");
  auto r = s.mailbox()->MoveMessages(true, uids, args.mailbox);
  if (!r) return Reply::no(r.error().text());
  if (std::string code = copyUidCode(*r); !code.empty()) s.untagged("OK " + code + "Moved");
  return Reply::ok("MOVE completed");
}

}  // namespace pw::imap
