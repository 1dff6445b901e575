/*
 * Maps raw-file paths to parsed envelopes, each stored with the file version it came from and an
 * approximate byte footprint. find returns an entry only when that version still matches. put
 * first drops any entry for the same path, then empties the whole map when adding would pass the
 * entry or byte bound. One mutex guards the map and the running byte total.
 */
#include "imap/service/envelope_cache.h"

namespace pw::imap {

namespace {

// Counts capacity rather than length, since capacity is what the string holds; an absent text
// counts zero.
std::size_t textBytes(const std::optional<std::string>& s) { return s ? s->capacity() : 0; }

// What an entry holds in memory, about: its key, the envelope and its texts.
std::size_t footprint(const std::string& path, const Envelope& e) {
  constexpr std::size_t kEntryOverhead = 128;  // map node, control block, allocator headers
  std::size_t n = kEntryOverhead + path.capacity() + sizeof(Envelope);
  n += textBytes(e.date) + textBytes(e.subject) + textBytes(e.inReplyTo) + textBytes(e.messageId);
  for (const auto* list : {&e.from, &e.sender, &e.replyTo, &e.to, &e.cc, &e.bcc}) {
    for (const Address& a : *list) {
      n += sizeof(Address) + textBytes(a.name) + textBytes(a.adl) + textBytes(a.mailbox) + textBytes(a.host);
    }
  }
  return n;
}

}  // namespace

std::shared_ptr<const Envelope> EnvelopeCache::find(const std::string& path, const fs::FileVersion& version) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || !(it->second.version == version)) return nullptr;
  return it->second.envelope;
}

void EnvelopeCache::put(const std::string& path, const fs::FileVersion& version,
                        std::shared_ptr<const Envelope> envelope) {
  // A capacity of zero turns storing off. A null envelope is never kept, so a null from find
  // always means a miss.
  if (!envelope || capacity_ == 0) return;
  const std::size_t size = footprint(path, *envelope);
  // The size is checked before locking: clearing the map could not make room for an entry larger
  // than the whole bound.
  if (size > maxBytes_) return;
  std::lock_guard lock(mu_);
  // The old entry for this path goes first, so its bytes are not counted twice.
  if (auto it = entries_.find(path); it != entries_.end()) {
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }
  // At 20,000 entries, a new path clears them all and the map then holds just that one.
  if (entries_.size() >= capacity_ || bytes_ + size > maxBytes_) {
    entries_.clear();
    bytes_ = 0;
  }
  entries_.emplace(path, Entry{version, std::move(envelope), size});
  bytes_ += size;
}

std::size_t EnvelopeCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t EnvelopeCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

EnvelopeCache& envelopeCache() {
  static EnvelopeCache cache(20'000, std::size_t{16} << 20);
  return cache;
}

}  // namespace pw::imap
