// Sequence sets as IMAP4rev1 writes them: "1,3:5,7:*", message sequence
// numbers or UIDs depending on the command.
//
// `*` stands for the largest number in use, resolved only when the set is
// applied; a range may be written in either order, and a range that ends in
// `*` includes the last message even when its other end is larger.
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
  explicit SeqSet(std::vector<Range> ranges) : ranges_(std::move(ranges)) {}

  // Parses the whole of `text`. Numbers are nz-number (1..4294967295).
  static Result<SeqSet> parse(std::string_view text);
  // The set of the given numbers, written as ranges of consecutive values.
  // `numbers` need not be sorted; duplicates are dropped.
  static SeqSet fromNumbers(std::vector<uint32_t> numbers);

  // True when n (>= 1) is in the set; `max` is the value of `*` (the largest
  // number in use; 0 when there is none, and then `*` matches nothing).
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
};

inline bool operator==(const SeqSet::Range& a, const SeqSet::Range& b) {
  return a.first == b.first && a.last == b.last;
}
inline bool operator==(const SeqSet& a, const SeqSet& b) { return a.ranges_ == b.ranges_; }

}  // namespace pw::imap
