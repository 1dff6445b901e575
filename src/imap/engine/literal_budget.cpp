/*
 * Reservations are counted in one atomic counter against a fixed limit, with no lock; a Lease
 * gives back everything it took when released.
 */
#include "imap/engine/literal_budget.h"

#include "imap/protocol/imap_limits.h"

namespace pw::imap {

std::shared_ptr<LiteralBudget> LiteralBudget::shared() {
  static const std::shared_ptr<LiteralBudget> budget = std::make_shared<LiteralBudget>(kLiteralMemoryBudget);
  return budget;
}

bool LiteralBudget::take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Computing limit_ - used cannot wrap, because used stays within limit_: with a limit of 100
    // and 90 used, a request for 20 fails. A failed exchange reloads used and repeats the check.
    if (bytes > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void LiteralBudget::give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

bool LiteralBudget::Lease::grow(std::size_t bytes) {
  if (bytes == 0) return true;
  if (!budget_ || !budget_->take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void LiteralBudget::Lease::release() {
  if (budget_ && bytes_ > 0) budget_->give(bytes_);
  bytes_ = 0;
}

}  // namespace pw::imap
