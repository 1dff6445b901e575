// The memory that literals held in memory may take, shared by every
// connection of the process (or of whichever servers are given the same
// budget).
//
// A connection reserves a literal's size before it takes the literal (before
// the "+" continuation of a synchronizing one) and gives it back when the
// command is over. A literal that does not fit in what is left is refused;
// nothing waits, so a client that holds part of the budget can never make
// another wait for it. Bytes a connection holds otherwise (its command's
// lines, the read buffer) are bounded per connection and not counted here.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace pw::imap {

class LiteralBudget {
 public:
  explicit LiteralBudget(std::size_t limit) : limit_(limit) {}
  LiteralBudget(const LiteralBudget&) = delete;
  LiteralBudget& operator=(const LiteralBudget&) = delete;

  // The process's budget of kLiteralMemoryBudget bytes, for every server
  // that is given none of its own.
  static std::shared_ptr<LiteralBudget> shared();

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

  // What one connection holds of a budget for its current command; gives it
  // back when released or destroyed. Used by one thread at a time.
  class Lease {
   public:
    explicit Lease(std::shared_ptr<LiteralBudget> budget) : budget_(std::move(budget)) {}
    ~Lease() { release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Reserves `bytes` more; false (and nothing reserved) when they do not fit.
    bool grow(std::size_t bytes);
    void release();
    std::size_t bytes() const { return bytes_; }

   private:
    std::shared_ptr<LiteralBudget> budget_;
    std::size_t bytes_ = 0;
  };

 private:
  bool take(std::size_t bytes);
  void give(std::size_t bytes);

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace pw::imap
