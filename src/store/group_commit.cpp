#include "store/group_commit.h"

#include <exception>

namespace pw::store {

Result<uint64_t> GroupCommit::commit(uint64_t seq, Write write) {
  std::unique_lock lock(mu_);
  // A state older than one already handed in is covered by that one.
  if (seq > queued_) {
    queued_ = seq;
    pendingSeq_ = seq;
    pending_ = std::move(write);
  }
  while (attempted_ < seq) {
    if (writing_ || !pending_) {
      cv_.wait(lock);
      continue;
    }
    // Become the writer of the latest waiting state.
    Write job = std::move(pending_);
    pending_ = nullptr;
    uint64_t jobSeq = pendingSeq_;
    writing_ = true;
    lock.unlock();
    Result<uint64_t> result = fail("save failed");
    try {
      result = job();
    } catch (const std::exception& e) {
      result = failf("save failed: {}", e.what());
    }
    lock.lock();
    writing_ = false;
    attempted_ = jobSeq;
    ++stats_.writes;
    if (result) {
      durable_ = jobSeq;
      durableBytes_ = *result;
      stats_.bytes += *result;
    } else {
      lastError_ = result.error();
    }
    cv_.notify_all();
  }
  // The file is replaced whole, and a failed write leaves the previous one in
  // place, so the state is on disk when any write at or after it succeeded.
  if (durable_ >= seq) return durableBytes_;
  return fail(lastError_);
}

GroupCommit::Stats GroupCommit::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace pw::store
