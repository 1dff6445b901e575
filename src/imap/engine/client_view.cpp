/*
 * Keeps the client's mapping from sequence numbers to UIDs for the selected mailbox. reset
 * installs the backend's list and its highest UID, and index picks between binary search over
 * uids_ and the seqByUid_ map. uidsOf turns client sequence sets into UID sets. sync reports
 * expunges only when allowed and appends only UIDs above any seen. index runs after each change to
 * uids_.
 */
#include "imap/engine/client_view.h"

#include <algorithm>

namespace pw::imap {

void ClientView::reset(std::vector<uint32_t> uids) {
  uids_ = std::move(uids);
  maxSeen_ = 0;
  // The maximum is used rather than the last element because the list may be out of order.
  for (uint32_t u : uids_) maxSeen_ = std::max(maxSeen_, u);
  index();
}

void ClientView::index() {
  // greater_equal finds the first pair that does not strictly rise, so {3,5,5} is treated as not
  // ascending.
  ascending_ = std::adjacent_find(uids_.begin(), uids_.end(), std::greater_equal<uint32_t>()) == uids_.end();
  seqByUid_.clear();
  if (ascending_) return;
  // Out of order or repeated UIDs (a damaged store): a UID means its first
  // message.
  for (std::size_t i = uids_.size(); i > 0; --i) seqByUid_[uids_[i - 1]] = static_cast<uint32_t>(i);
}

uint32_t ClientView::uidAt(uint32_t seq) const {
  if (seq == 0 || seq > uids_.size()) return 0;
  return uids_[seq - 1];
}

uint32_t ClientView::seqOf(uint32_t uid) const {
  if (!ascending_) {
    auto it = seqByUid_.find(uid);
    return it == seqByUid_.end() ? 0 : it->second;
  }
  // lower_bound is only valid here because uids_ strictly ascends.
  auto it = std::lower_bound(uids_.begin(), uids_.end(), uid);
  if (it == uids_.end() || *it != uid) return 0;
  return static_cast<uint32_t>(it - uids_.begin()) + 1;
}

SeqSet ClientView::uidsOf(const SeqSet& seqs) const {
  const uint32_t n = size();
  std::vector<uint32_t> out;
  // In normal form each number is visited once, however often the client
  // named it.
  const SeqSet normal = seqs.resolved(n);
  for (const SeqSet::Range& r : normal.ranges()) {
    // The break relies on the normal form's ranges ascending.
    if (r.first > n) break;
    // For 3:10 in a view of 5 messages, this clamp yields sequence numbers 3 to 5.
    const uint32_t last = std::min(r.last, n);
    for (uint32_t s = r.first; s <= last; ++s) out.push_back(uids_[s - 1]);
  }
  return SeqSet::fromNumbers(std::move(out));
}

ClientView::Changes ClientView::sync(const std::vector<uint32_t>& current, bool allowExpunge) {
  Changes changes;
  if (current == uids_) return changes;  // the usual answer: nothing happened
  std::vector<uint32_t> present(current);
  if (!std::is_sorted(present.begin(), present.end())) std::sort(present.begin(), present.end());
  auto isPresent = [&present](uint32_t uid) { return std::binary_search(present.begin(), present.end(), uid); };
  bool changed = false;
  if (allowExpunge) {
    std::vector<uint32_t> kept;
    kept.reserve(uids_.size());
    for (std::size_t i = 0; i < uids_.size(); ++i) {
      if (isPresent(uids_[i])) {
        kept.push_back(uids_[i]);
      } else {
        // This is the number in the old view: for view {10,11,12} and current {10,12}, expunged is
        // [2].
        changes.expunged.push_back(static_cast<uint32_t>(i) + 1);
      }
    }
    // Highest first: each number is still right when the client reads it.
    std::reverse(changes.expunged.begin(), changes.expunged.end());
    if (!changes.expunged.empty()) {
      uids_ = std::move(kept);
      changed = true;
    }
  }
  const uint32_t before = maxSeen_;
  for (uint32_t uid : current) {
    // Comparing with the running maxSeen_ keeps appended UIDs rising. With maxSeen_ 10 and current
    // {20,15}, only 20 is appended, and 15 waits for the next SELECT.
    if (uid > before && uid > maxSeen_) {
      uids_.push_back(uid);
      maxSeen_ = uid;
      changes.exists = true;
      changed = true;
    }
  }
  // Reindexing keeps ascending_ and seqByUid_ consistent with the changed uids_.
  if (changed) index();
  return changes;
}

}  // namespace pw::imap
