// Commands of the selected state: CHECK, CLOSE, UNSELECT, EXPUNGE, UID
// EXPUNGE.
#include "imap/engine/commands/command_table.h"

namespace pw::imap {

Reply handleCheck(Session& s, Command&) {
  if (auto r = s.mailbox()->Check(); !r) return Reply::no(r.error().text());
  return Reply::ok("CHECK completed");
}

// Removes the messages marked \Deleted (read-write only) without telling the
// client, and leaves the selected state whatever the outcome.
Reply handleClose(Session& s, Command&) {
  pw::Status r;
  if (!s.readOnly()) r = s.mailbox()->Expunge();
  s.deselect();
  if (!r) return Reply::no(r.error().text());
  return Reply::ok("CLOSE completed");
}

Reply handleUnselect(Session& s, Command&) {
  s.deselect();
  return Reply::ok("UNSELECT completed");
}

// Asks which messages carry \Deleted (a failure there stops the expunge),
// expunges, and lets the dispatcher's report derive the EXPUNGE responses:
// every message the client knows that is no longer visible, highest first.
// UID EXPUNGE removes only the marked messages among the UIDs given.
Reply handleExpunge(Session& s, Command& cmd) {
  if (s.readOnly()) return Reply::no("Mailbox is read-only");
  if (cmd.uid) {
    const SeqSet uids = std::get<UidExpungeArgs>(cmd.args).set.compacted();
    if (auto r = s.mailbox()->ExpungeMessages(uids); !r) return Reply::no(r.error().text());
    return Reply::ok("UID EXPUNGE completed");
  }
  SearchKey deleted;
  deleted.kind = SearchKey::Kind::Deleted;
  if (auto found = s.mailbox()->SearchMessages(true, deleted); !found) {
    return Reply::no(found.error().text());
  }
  if (auto r = s.mailbox()->Expunge(); !r) return Reply::no(r.error().text());
  return Reply::ok("EXPUNGE completed");
}

}  // namespace pw::imap
