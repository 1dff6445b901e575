// A LoginThrottle for tests: its clock moves only when the test says so, and
// the delays it would sleep are recorded instead of slept.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "auth/login_throttle.h"

namespace pw::test {

class TestThrottle {
 public:
  explicit TestThrottle(auth::ThrottleLimits limits = {}) : state_(std::make_shared<State>()) {
    auto state = state_;
    auth::ThrottleHooks hooks;
    hooks.now = [state] {
      std::lock_guard lock(state->mu);
      return state->now;
    };
    hooks.sleep = [state](std::chrono::milliseconds d) {
      std::lock_guard lock(state->mu);
      state->delays.push_back(d);
    };
    throttle_ = std::make_shared<auth::LoginThrottle>(limits, std::move(hooks));
  }

  const std::shared_ptr<auth::LoginThrottle>& throttle() const { return throttle_; }

  void advance(std::chrono::seconds d) {
    std::lock_guard lock(state_->mu);
    state_->now += d;
  }
  // The delays slept so far, and forgets them.
  std::vector<std::chrono::milliseconds> takeDelays() {
    std::lock_guard lock(state_->mu);
    return std::exchange(state_->delays, {});
  }

 private:
  struct State {
    std::mutex mu;
    auth::LoginThrottle::Clock::time_point now = auth::LoginThrottle::Clock::now();
    std::vector<std::chrono::milliseconds> delays;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<auth::LoginThrottle> throttle_;
};

}  // namespace pw::test
