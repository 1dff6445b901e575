#include "imap/service/envelope_cache.h"

namespace pw::imap {

std::shared_ptr<const Envelope> EnvelopeCache::find(const std::string& path, const fs::FileVersion& version) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end() || !(it->second.version == version)) return nullptr;
  return it->second.envelope;
}

void EnvelopeCache::put(const std::string& path, const fs::FileVersion& version,
                        std::shared_ptr<const Envelope> envelope) {
  if (!envelope || capacity_ == 0) return;
  std::lock_guard lock(mu_);
  if (entries_.size() >= capacity_ && !entries_.contains(path)) entries_.clear();
  entries_.insert_or_assign(path, Entry{version, std::move(envelope)});
}

std::size_t EnvelopeCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

EnvelopeCache& envelopeCache() {
  static EnvelopeCache cache(20'000);
  return cache;
}

}  // namespace pw::imap
