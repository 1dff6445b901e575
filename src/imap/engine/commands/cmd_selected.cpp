// Commands of the selected state: CHECK, CLOSE, UNSELECT, EXPUNGE, COPY.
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
Reply handleExpunge(Session& s, Command&) {
  if (s.readOnly()) return Reply::no("Mailbox is read-only");
  SearchKey deleted;
  deleted.kind = SearchKey::Kind::Deleted;
  if (auto found = s.mailbox()->SearchMessages(true, deleted); !found) {
    return Reply::no(found.error().text());
  }
  if (auto r = s.mailbox()->Expunge(); !r) return Reply::no(r.error().text());
  return Reply::ok("EXPUNGE completed");
}

Reply handleCopy(Session& s, Command& cmd) {
  const auto& args = std::get<CopyArgs>(cmd.args);
  const SeqSet uids = cmd.uid ? args.set.compacted() : s.view().uidsOf(args.set);
  if (uids.empty()) return Reply::ok("COPY completed");
  if (auto r = s.mailbox()->CopyMessages(true, uids, args.mailbox); !r) {
    return Reply::no(r.error().text());
  }
  return Reply::ok("COPY completed");
}

}  // namespace pw::imap
