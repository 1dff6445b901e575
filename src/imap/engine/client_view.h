// The selected mailbox as the client knows it: which sequence number stands
// for which UID, and what changed since the client last heard.
//
// The engine numbers messages from this view, not from the backend's list,
// so that a message hidden or removed by another connection (or by this one's
// STORE \Deleted) keeps its number until the client may be told (EXPUNGE
// responses are only allowed at certain points); new messages are appended
// and announced with EXISTS. Not thread-safe; read by the FETCH writer while
// the connection's thread waits.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "imap/protocol/seq_set.h"

namespace pw::imap {

class ClientView {
 public:
  // A freshly selected mailbox: `uids` as the backend lists them.
  void reset(std::vector<uint32_t> uids);
  void clear() { reset({}); }

  uint32_t size() const { return static_cast<uint32_t>(uids_.size()); }
  // The UID of sequence number `seq` (1-based), 0 when out of range.
  uint32_t uidAt(uint32_t seq) const;
  // The sequence number of `uid`, 0 when the client does not know it.
  uint32_t seqOf(uint32_t uid) const;

  // The UIDs that a client sequence set names (`*` is the last message the
  // client knows), in normal form (SeqSet::isNormal). Empty when it names
  // none. O(k log k + size()) for a set of k ranges.
  SeqSet uidsOf(const SeqSet& seqs) const;

  struct Changes {
    std::vector<uint32_t> expunged;  // sequence numbers, highest first, as they are to be sent
    bool exists = false;             // messages were added: send "* size() EXISTS"
  };
  // Brings the view up to `current` (the visible UIDs now). Messages gone are
  // removed only when `allowExpunge`; until then they keep their numbers.
  // Messages with a UID above any the view has held are appended; others
  // that appear (a message un-deleted elsewhere) wait for the next SELECT,
  // since IMAP numbers must rise with UIDs.
  Changes sync(const std::vector<uint32_t>& current, bool allowExpunge);

 private:
  void index();

  std::vector<uint32_t> uids_;
  bool ascending_ = true;                            // strictly ascending: binary search
  uint32_t maxSeen_ = 0;                             // the highest UID the view has held
  std::unordered_map<uint32_t, uint32_t> seqByUid_;  // only when not ascending
};

}  // namespace pw::imap
