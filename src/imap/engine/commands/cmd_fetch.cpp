// FETCH and UID FETCH.
#include "imap/engine/commands/command_table.h"
#include "imap/engine/fetch_writer.h"

namespace pw::imap {
namespace {

// The items as the backend is asked for them: RFC822.HEADER and RFC822.TEXT
// are the sections they stand for (the response keeps their own names).
std::vector<FetchItem> backendItems(const std::vector<FetchItem>& items) {
  std::vector<FetchItem> out = items;
  for (FetchItem& item : out) {
    if (item.kind == FetchItem::Kind::Rfc822Header) {
      item = FetchItem{FetchItem::Kind::BodySection, true, Section{{}, Section::Text::Header, {}}, {}};
    } else if (item.kind == FetchItem::Kind::Rfc822Text) {
      item = FetchItem{FetchItem::Kind::BodySection, false, Section{{}, Section::Text::Text, {}}, {}};
    }
  }
  return out;
}

}  // namespace

Reply runListMessages(Session& s, const SeqSet& uids, const std::vector<FetchItem>& items) {
  if (uids.empty()) return Reply::ok("");
  const std::vector<FetchItem> asked = backendItems(items);
  FetchWriter writer(s.out(), s.view(), items);
  const pw::Status listed = s.mailbox()->ListMessages(true, uids, asked, writer);
  if (!writer.finish()) {
    s.end();  // the client is gone
    return Reply::done();
  }
  if (!listed) return Reply::no(listed.error().text());
  return Reply::ok("");
}

Reply handleFetch(Session& s, Command& cmd) {
  auto& args = std::get<FetchArgs>(cmd.args);
  if (cmd.uid) {
    // UID FETCH answers UID whether asked or not; and messages the client
    // may address by UID are announced (EXISTS) before any FETCH of them.
    bool hasUid = false;
    for (const FetchItem& item : args.items) hasUid = hasUid || item.kind == FetchItem::Kind::Uid;
    if (!hasUid) args.items.insert(args.items.begin(), FetchItem{FetchItem::Kind::Uid, false, {}, {}});
    s.reportChanges(false);
  }
  const SeqSet uids = cmd.uid ? args.set.compacted() : s.view().uidsOf(args.set);
  Reply r = runListMessages(s, uids, args.items);
  if (r.kind == Reply::Kind::Ok) r.text = cmd.uid ? "UID FETCH completed" : "FETCH completed";
  return r;
}

}  // namespace pw::imap
