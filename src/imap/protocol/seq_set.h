// Sequence sets as IMAP4rev1 writes them: "1,3:5,7:*", message sequence
// numbers or UIDs depending on the command.
//
// `*` stands for the largest number in use, resolved only when the set is
// applied; a range may be written in either order, and a range that ends in
// `*` includes the last message even when its other end is larger.
//
// The text may name a number many times ("1:*,1:*,..."): whoever applies a
// set to a mailbox first takes its normal form, resolved(), in which every
// number occurs once, so that the work is bounded by the mailbox and not by
// the text. A set in normal form answers contains() by binary search.
// A plain value type, thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw::imap {

class SeqSet {
 public:
  // Written `*`.
  static constexpr uint32_t kStar = 0;

  struct Range {
    uint32_t first = 1;  // as written: kStar or 1..2^32-1
    uint32_t last = 1;
  };

  SeqSet() = default;
  explicit SeqSet(std::vector<Range> ranges);

  // Parses the whole of `text`. Numbers are nz-number (1..4294967295).
  static Result<SeqSet> parse(std::string_view text);
  // The set of the given numbers, written as ranges of consecutive values.
  // `numbers` need not be sorted; duplicates are dropped. In normal form.
  static SeqSet fromNumbers(std::vector<uint32_t> numbers);

  // The normal form: the same numbers with `*` read as `max` (0: `*` names
  // nothing), as ascending ranges (first <= last) that neither overlap nor
  // touch. O(k log k) for k ranges.
  SeqSet resolved(uint32_t max) const;
  // The same set for every value of `*`, for passing on before `*` can be
  // resolved: the ranges without `*` in normal form, then at most two ranges
  // with `*` (any number of "n:*" together name what the lowest and the
  // highest n name).
  SeqSet compacted() const;
  // True when the set is in normal form (no `*`; ascending ranges that
  // neither overlap nor touch), as resolved() and fromNumbers() give it.
  bool isNormal() const { return normal_; }

  // True when n (>= 1) is in the set; `max` is the value of `*` (the largest
  // number in use; 0 when there is none, and then `*` matches nothing).
  // O(log k) in normal form, else O(k).
  bool contains(uint32_t n, uint32_t max) const;
  bool empty() const { return ranges_.empty(); }
  // True when a `*` occurs.
  bool hasStar() const;

  const std::vector<Range>& ranges() const { return ranges_; }
  // The IMAP text form, e.g. "1:3,7:*".
  std::string toString() const;

  friend bool operator==(const SeqSet& a, const SeqSet& b);

 private:
  std::vector<Range> ranges_;
  bool normal_ = true;  // derived from ranges_
};

inline bool operator==(const SeqSet::Range& a, const SeqSet::Range& b) {
  return a.first == b.first && a.last == b.last;
}
inline bool operator==(const SeqSet& a, const SeqSet& b) { return a.ranges_ == b.ranges_; }

}  // namespace pw::imap
