// STORE and UID STORE, with the FLAGS report unless .SILENT.
#include "imap/engine/commands/command_table.h"

namespace pw::imap {

Reply handleStore(Session& s, Command& cmd) {
  const auto& args = std::get<StoreArgs>(cmd.args);
  const char* done = cmd.uid ? "UID STORE completed" : "STORE completed";
  if (s.readOnly()) return Reply::no("Mailbox is read-only");
  // As with UID FETCH, new messages are announced before the client can address them by UID.
  if (cmd.uid) s.reportChanges(false);
  const SeqSet uids = cmd.uid ? args.set.compacted() : s.view().uidsOf(args.set);
  // When no message matches, STORE succeeds without calling the backend.
  if (uids.empty()) return Reply::ok(done);
  if (auto r = s.mailbox()->UpdateMessagesFlags(true, uids, args.op, args.flags); !r) {
    return Reply::no(r.error().text());
  }
  if (!args.silent) {
    // The flags as they are now.
    std::vector<FetchItem> items = {FetchItem{FetchItem::Kind::Flags, false, {}, {}}};
    if (cmd.uid) items.push_back(FetchItem{FetchItem::Kind::Uid, false, {}, {}});
    // The flags are read back after the update; a client that has gone (Done) or a listing failure
    // (NO) ends the command with that reply instead of OK.
    Reply r = runListMessages(s, uids, items);
    if (r.kind != Reply::Kind::Ok) return r;
  }
  return Reply::ok(done);
}

}  // namespace pw::imap
