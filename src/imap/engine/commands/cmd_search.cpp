// SEARCH and UID SEARCH.
#include <fmt/format.h>

#include "imap/engine/commands/command_table.h"

namespace pw::imap {
namespace {

// Sequence-number sets in the criteria become the UID sets they stand for;
// UID sets are passed on compacted.
void toUids(SearchKey& key, const ClientView& view) {
  if (key.kind == SearchKey::Kind::SequenceSet) {
    key.kind = SearchKey::Kind::Uid;
    key.set = view.uidsOf(key.set);
  } else if (key.kind == SearchKey::Kind::Uid) {
    key.set = key.set.compacted();
  }
  for (SearchKey& child : key.children) toUids(child, view);
}

}  // namespace

Reply handleSearch(Session& s, Command& cmd) {
  auto& args = std::get<SearchArgs>(cmd.args);
  if (args.charset && *args.charset != "UTF-8" && *args.charset != "US-ASCII") {
    return Reply::no("[BADCHARSET (US-ASCII UTF-8)] Unsupported charset");
  }
  if (cmd.uid) s.reportChanges(false);
  toUids(args.criteria, s.view());
  auto found = s.mailbox()->SearchMessages(true, args.criteria);
  if (!found) return Reply::no(found.error().text());
  std::string line = "SEARCH";
  for (uint32_t uid : *found) {
    const uint32_t seq = s.view().seqOf(uid);
    if (seq == 0) continue;  // not known to the client
    fmt::format_to(std::back_inserter(line), " {}", cmd.uid ? uid : seq);
  }
  s.untagged(line);
  return Reply::ok(cmd.uid ? "UID SEARCH completed" : "SEARCH completed");
}

}  // namespace pw::imap
