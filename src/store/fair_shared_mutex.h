// A shared mutex that lets no side starve the other.
//
// A thread that asks for exclusive ownership waits only for the shared
// owners already inside; shared owners that arrive after it wait behind it.
// Exclusive owners take turns in no particular order. (std::shared_mutex on
// glibc prefers readers: a steady stream of shared owners keeps an exclusive
// one out for as long as the stream lasts.)
//
// Meets the SharedMutex requirements, so std::shared_lock and
// std::unique_lock work with it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pw::store {

class FairSharedMutex {
 public:
  void lock() {
    std::unique_lock l(mu_);
    ++waitingWriters_;
    cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --waitingWriters_;
    writer_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }
  void unlock() {
    std::lock_guard l(mu_);
    writer_ = false;
    cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !writer_ && waitingWriters_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard l(mu_);
    if (writer_ || waitingWriters_ > 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    std::lock_guard l(mu_);
    if (--readers_ == 0) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t readers_ = 0;
  uint32_t waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace pw::store
