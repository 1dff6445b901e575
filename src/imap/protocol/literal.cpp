/*
 * Reads a literal's bytes from memory or from its spool, either in pieces through readAt or whole
 * through load, which is bounded by a size limit.
 */
#include "imap/protocol/literal.h"

#include <algorithm>
#include <cstring>

namespace pw::imap {

Result<std::size_t> LiteralData::readAt(uint64_t offset, std::span<char> out) const {
  if (spool_) return spool_->readAt(offset, out);
  // An offset at or past the end reads 0 bytes, the same end rule as LiteralSpool::readAt.
  if (offset >= bytes_.size()) return std::size_t{0};
  const std::size_t n = std::min<std::size_t>(out.size(), bytes_.size() - static_cast<std::size_t>(offset));
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

Result<std::string> LiteralData::load(std::size_t maxBytes) const {
  if (!spool_) {
    if (bytes_.size() > maxBytes) return failf("Literal larger than {} bytes", maxBytes);
    return bytes_;
  }
  const uint64_t size = spool_->size();
  // The size is checked before allocating, so an oversized spool is refused unread.
  if (size > maxBytes) return failf("Literal larger than {} bytes", maxBytes);
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = spool_->readAt(done, std::span<char>(out.data() + done, out.size() - done));
    if (!n) return fail(std::move(n).error());
    // A zero-byte read before out is full means the spool ended early; without this check the loop
    // would never finish.
    if (*n == 0) return fail("Literal shorter than announced");
    done += *n;
  }
  return out;
}

}  // namespace pw::imap
