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

}  // namespace

Result<SeqSet> SeqSet::parse(std::string_view text) {
  std::vector<Range> ranges;
  std::size_t pos = 0;
  while (true) {
    Range r;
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
    if (n == 0) continue;
    if (!ranges.empty() && ranges.back().last + 1 == n) {
      ranges.back().last = n;
    } else {
      ranges.push_back(Range{n, n});
    }
  }
  return SeqSet(std::move(ranges));
}

bool SeqSet::contains(uint32_t n, uint32_t max) const {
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
    if (r.last != r.first) {
      out.push_back(':');
      put(r.last);
    }
  }
  return out;
}

}  // namespace pw::imap
