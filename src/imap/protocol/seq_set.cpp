/*
 * Parses, normalises and queries IMAP sequence sets. parse() keeps ranges as written, with `*`
 * stored as kStar (0) and reversed ranges left as they are; the constructor works out normal_ from
 * the ranges. resolved() substitutes a value for `*`, orders every range and merges them into
 * normal form. compacted() keeps `*` but reduces the set to a bounded size. contains() and
 * resolved() take fast paths when the set is already normal.
 */
#include "imap/protocol/seq_set.h"

#include <algorithm>

namespace pw::imap {
namespace {

// nz-number or "*"; advances `pos`.
bool parseValue(std::string_view s, std::size_t& pos, uint32_t& out) {
  if (pos < s.size() && s[pos] == '*') {
    ++pos;
    out = SeqSet::kStar;
    return true;
  }
  // A leading zero is rejected. Overflow is checked after each digit, and uint64_t holds any
  // intermediate value up to 10 × UINT32_MAX + 9.
  if (pos >= s.size() || s[pos] < '1' || s[pos] > '9') return false;
  uint64_t v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + static_cast<uint64_t>(s[pos] - '0');
    if (v > UINT32_MAX) return false;
    ++pos;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// Sorts ranges without `*` (first <= last) and merges those that overlap or
// touch.
std::vector<SeqSet::Range> merged(std::vector<SeqSet::Range> rs) {
  std::sort(rs.begin(), rs.end(), [](const SeqSet::Range& x, const SeqSet::Range& y) { return x.first < y.first; });
  std::vector<SeqSet::Range> out;
  for (const SeqSet::Range& r : rs) {
    // Ranges that touch merge too, so 1:3 and 4:6 become 1:6; the 64-bit sum keeps last + 1 from
    // wrapping at UINT32_MAX.
    if (!out.empty() && uint64_t{r.first} <= uint64_t{out.back().last} + 1) {
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

bool inNormalForm(const std::vector<SeqSet::Range>& rs) {
  for (std::size_t i = 0; i < rs.size(); ++i) {
    if (rs[i].first == SeqSet::kStar || rs[i].first > rs[i].last) return false;
    // The + 1 makes touching ranges such as 1:3 followed by 4:6 count as not normal, which matches
    // how merged() joins them.
    if (i > 0 && uint64_t{rs[i - 1].last} + 1 >= rs[i].first) return false;
  }
  return true;
}

}  // namespace

SeqSet::SeqSet(std::vector<Range> ranges) : ranges_(std::move(ranges)), normal_(inNormalForm(ranges_)) {}

Result<SeqSet> SeqSet::parse(std::string_view text) {
  std::vector<Range> ranges;
  std::size_t pos = 0;
  while (true) {
    Range r;
    // Empty text fails here, and so does a trailing comma.
    if (!parseValue(text, pos, r.first)) return fail("Invalid sequence set");
    r.last = r.first;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!parseValue(text, pos, r.last)) return fail("Invalid sequence set");
    }
    ranges.push_back(r);
    if (pos == text.size()) break;
    if (text[pos] != ',') return fail("Invalid sequence set");
    ++pos;
  }
  return SeqSet(std::move(ranges));
}

SeqSet SeqSet::fromNumbers(std::vector<uint32_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<Range> ranges;
  for (uint32_t n : numbers) {
    // 0 is not a valid number and is skipped.
    if (n == 0) continue;
    if (!ranges.empty() && ranges.back().last + 1 == n) {
      ranges.back().last = n;
    } else {
      ranges.push_back(Range{n, n});
    }
  }
  return SeqSet(std::move(ranges));
}

SeqSet SeqSet::resolved(uint32_t max) const {
  if (normal_) return *this;
  std::vector<Range> rs;
  rs.reserve(ranges_.size());
  for (const Range& r : ranges_) {
    // For example, "5:*" with max 3 becomes 5:3 and is swapped to 3:5. With max 0, ranges that use
    // `*` are dropped.
    uint32_t a = r.first == kStar ? max : r.first;
    uint32_t b = r.last == kStar ? max : r.last;
    if (a == 0 || b == 0) continue;  // `*` of an empty mailbox
    if (a > b) std::swap(a, b);
    rs.push_back(Range{a, b});
  }
  return SeqSet(merged(std::move(rs)));
}

SeqSet SeqSet::compacted() const {
  if (normal_) return *this;
  std::vector<Range> plain;
  // "n:*" is every number between n and `*`, both included; a lone `*` is
  // within any of them.
  bool lone = false;
  uint32_t low = 0;
  uint32_t high = 0;
  for (const Range& r : ranges_) {
    if (r.first != kStar && r.last != kStar) {
      plain.push_back(Range{std::min(r.first, r.last), std::max(r.first, r.last)});
      continue;
    }
    const uint32_t n = r.first == kStar ? r.last : r.first;
    if (n == kStar) {
      lone = true;
      continue;
    }
    // low starts at 0, meaning unset, which works because kStar is 0 and n is never 0 here.
    low = low == 0 ? n : std::min(low, n);
    high = std::max(high, n);
  }
  std::vector<Range> out = merged(std::move(plain));
  // For example, "1:2,3:*,*,7:*" gives "1:2,3:*,7:*". A lone `*` is dropped when any n:* remains,
  // since every n:* includes it. The result keeps `*`, so it is not normal.
  if (low != 0) {
    out.push_back(Range{low, kStar});
    if (high != low) out.push_back(Range{high, kStar});
  } else if (lone) {
    out.push_back(Range{kStar, kStar});
  }
  return SeqSet(std::move(out));
}

bool SeqSet::contains(uint32_t n, uint32_t max) const {
  if (normal_) {
    auto it =
        std::upper_bound(ranges_.begin(), ranges_.end(), n, [](uint32_t v, const Range& r) { return v < r.first; });
    return it != ranges_.begin() && n <= std::prev(it)->last;
  }
  for (const Range& r : ranges_) {
    uint32_t a = r.first == kStar ? max : r.first;
    uint32_t b = r.last == kStar ? max : r.last;
    if (a == 0 || b == 0) continue;  // `*` of an empty mailbox
    if (a > b) std::swap(a, b);
    if (n >= a && n <= b) return true;
  }
  return false;
}

bool SeqSet::hasStar() const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [](const Range& r) { return r.first == kStar || r.last == kStar; });
}

std::string SeqSet::toString() const {
  std::string out;
  auto put = [&out](uint32_t v) {
    if (v == kStar) {
      out.push_back('*');
    } else {
      out += std::to_string(v);
    }
  };
  for (const Range& r : ranges_) {
    if (!out.empty()) out.push_back(',');
    put(r.first);
    // A range whose two ends are equal is written once, so "*:*" comes out as "*".
    if (r.last != r.first) {
      out.push_back(':');
      put(r.last);
    }
  }
  return out;
}

}  // namespace pw::imap
