// Group commit for the saves of one file.
//
// Each save is a state of the file with a sequence number; a higher number is
// a later state that contains every change of the lower ones (callers number
// their snapshots under the lock that orders their changes). When saves arrive
// while a write is in progress, only the latest waiting state is written next,
// and that one write serves every caller up to its number. A caller returns
// only after a write holding its state (or a later one) is durable, or with
// the error of the write that should have held it.
//
// Thread-safe. commit() blocks the caller until its outcome is known; it takes
// no lock other than its own, so a caller may hold the owner's lock while it
// waits, as long as writing needs no such lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/error.h"

namespace pw::store {

class GroupCommit {
 public:
  // Writes one state; returns the number of bytes written.
  using Write = std::function<Result<uint64_t>()>;

  struct Stats {
    uint64_t writes = 0;  // writes attempted
    uint64_t bytes = 0;   // bytes of the successful ones
  };

  // Saves state `seq` (numbers start at 1 and rise). On success returns the
  // size of the durable write that holds the state.
  Result<uint64_t> commit(uint64_t seq, Write write);

  Stats stats() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t queued_ = 0;     // highest state handed in
  uint64_t attempted_ = 0;  // highest state whose write has finished, well or not
  uint64_t durable_ = 0;    // highest state written successfully
  uint64_t durableBytes_ = 0;
  uint64_t pendingSeq_ = 0;
  Write pending_;  // the latest state waiting to be written
  bool writing_ = false;
  Error lastError_;
  Stats stats_;
};

}  // namespace pw::store
