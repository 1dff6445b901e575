#include "pop3/message_numbers.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace pw::pop3 {

void MessageNumbers::bind(const store::EmailList& stored) {
  entries_.clear();
  seen_.clear();
  anyGone_ = false;
  entries_.reserve(stored.size());
  seen_.reserve(stored.size());
  for (const auto& e : stored) {
    seen_.push_back(e.get());
    if (e) append(e);
  }
}

void MessageNumbers::append(const store::EmailPtr& email) { entries_.push_back(Entry{email, email->ID}); }

void MessageNumbers::sync(const store::EmailList& stored) {
  // Usual case: nothing was removed or replaced since the last look, so the
  // list as seen then is still its beginning; appended records are new
  // unless one of them is a message that had gone (then resync finds it).
  if (stored.size() >= seen_.size() &&
      std::equal(seen_.begin(), seen_.end(), stored.begin(),
                 [](const store::Email* seen, const store::EmailPtr& now) { return seen == now.get(); })) {
    if (stored.size() == seen_.size()) return;
    if (!anyGone_) {
      for (std::size_t i = seen_.size(); i < stored.size(); ++i) {
        seen_.push_back(stored[i].get());
        if (stored[i]) append(stored[i]);
      }
      return;
    }
  }
  resync(stored);
}

void MessageNumbers::resync(const store::EmailList& stored) {
  constexpr std::size_t kNone = SIZE_MAX;
  std::vector<bool> matched(entries_.size(), false);
  std::vector<std::size_t> entryOf(stored.size(), kNone);

  // 1. The same record: its number stays.
  std::unordered_map<const store::Email*, std::size_t> byRecord;
  byRecord.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].email) byRecord.emplace(entries_[i].email.get(), i);
  }
  for (std::size_t s = 0; s < stored.size(); ++s) {
    if (!stored[s]) continue;
    auto it = byRecord.find(stored[s].get());
    if (it == byRecord.end() || matched[it->second]) continue;
    matched[it->second] = true;
    entryOf[s] = it->second;
  }

  // 2. A record replaced by a reload: the first unmatched number with its ID.
  std::unordered_map<std::string_view, std::vector<std::size_t>> byID;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!matched[i]) byID[entries_[i].id].push_back(i);
  }
  std::unordered_map<std::string_view, std::size_t> used;  // candidates taken per ID
  for (std::size_t s = 0; s < stored.size(); ++s) {
    if (!stored[s] || entryOf[s] != kNone || byID.empty()) continue;
    auto it = byID.find(stored[s]->ID);
    if (it == byID.end()) continue;
    std::size_t& next = used[it->first];
    if (next >= it->second.size()) continue;
    std::size_t i = it->second[next++];
    matched[i] = true;
    entryOf[s] = i;
  }

  // 3. Numbers whose message is gone designate nothing; records met for the
  // first time get new numbers, in list order.
  anyGone_ = false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!matched[i]) {
      entries_[i].email.reset();
      anyGone_ = true;
    }
  }
  seen_.clear();
  seen_.reserve(stored.size());
  for (std::size_t s = 0; s < stored.size(); ++s) {
    seen_.push_back(stored[s].get());
    if (!stored[s]) continue;
    if (entryOf[s] == kNone) {
      append(stored[s]);
    } else {
      entries_[entryOf[s]].email = stored[s];
    }
  }
}

store::EmailPtr MessageNumbers::record(int64_t n) const {
  if (n < 1 || static_cast<uint64_t>(n) > entries_.size()) return nullptr;
  return entries_[static_cast<std::size_t>(n - 1)].email;
}

std::vector<MessageNumbers::Numbered> MessageNumbers::present() const {
  std::vector<Numbered> out;
  out.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (const auto& e = entries_[i].email) out.push_back(Numbered{i + 1, e});
  }
  return out;
}

}  // namespace pw::pop3
