/*
 * LoginThrottle counts failed logins per address group in recent_, a most-recent-first list, with
 * index_ mapping each group to its list node; mu_ guards both. attempt refuses a banned group,
 * then runs the password check outside the lock. A success forgets the group. A failure is
 * recorded, logged at a ban or at the first delayed failure, and delayed once failures pass
 * delayAfter. An entry restarts from zero once its ban has expired or, if it was never banned,
 * once its window has passed.
 */
#include "auth/login_throttle.h"

#include <thread>

#include "base/log.h"
#include "base/text.h"

namespace pw::auth {

LoginThrottle::LoginThrottle(ThrottleLimits limits, ThrottleHooks hooks) : limits_(limits), hooks_(std::move(hooks)) {}

// Hooks let a test supply the clock and the sleep; without them, the real clock and sleep are
// used.
LoginThrottle::Clock::time_point LoginThrottle::now() const { return hooks_.now ? hooks_.now() : Clock::now(); }

LoginOutcome LoginThrottle::attempt(std::string_view peer, const std::function<bool()>& check) {
  const std::optional<net::AddressGroup> group = net::addressGroup(peer);
  // A peer addressGroup cannot parse is not throttled at all: only check runs.
  if (!group) return attemptLogin(nullptr, peer, check);
  {
    std::lock_guard lock(mu_);
    // The lock is released before check, so a slow check or a sleep never holds mu_.
    if (banned(*group, now())) return LoginOutcome::Refused;
  }
  if (check()) {
    // A success removes the group's whole record, so earlier failures stop counting.
    forget(*group);
    return LoginOutcome::Accepted;
  }
  const Failure f = recordFailure(*group, now());
  if (f.banned) {
    LOG("警告: 客户端 {} 登录失败 {} 次，{} 内拒绝其所有登录", group->text(), f.failures, goDuration(limits_.banTime));
  } else if (f.failures == limits_.delayAfter + 1) {
    LOG("警告: 客户端 {} 登录失败 {} 次，此后每次失败延迟 {} 答复", group->text(), f.failures,
        goDuration(limits_.delay));
  }
  // The sleep runs in the caller's thread without the lock, delaying only this reply.
  if (f.failures > limits_.delayAfter) {
    if (hooks_.sleep) {
      hooks_.sleep(limits_.delay);
    } else {
      std::this_thread::sleep_for(limits_.delay);
    }
  }
  return LoginOutcome::Rejected;
}

bool LoginThrottle::stale(const Entry& e, Clock::time_point now) const {
  if (now < e.bannedUntil) return false;
  // An entry that had a ban is stale once the ban has ended; otherwise it is stale once window has
  // passed since windowStart.
  return e.bannedUntil != Clock::time_point{} || now - e.windowStart >= limits_.window;
}

bool LoginThrottle::banned(const net::AddressGroup& group, Clock::time_point now) const {
  auto it = index_.find(group);
  return it != index_.end() && now < it->second->bannedUntil;
}

LoginThrottle::Failure LoginThrottle::recordFailure(const net::AddressGroup& group, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Recent::iterator entry;
  if (auto it = index_.find(group); it != index_.end()) {
    entry = it->second;
    // splice moves the node to the front without invalidating iterators, so index_ needs no
    // update.
    recent_.splice(recent_.begin(), recent_, entry);
    // A stale entry restarts as a fresh window beginning now; the increment below makes its count
    // 1.
    if (stale(*entry, now)) *entry = Entry{group, 0, now, {}};
  } else {
    // Room first: groups that no longer count, then the least recent.
    while (!recent_.empty() && (stale(recent_.back(), now) || index_.size() >= limits_.maxAddresses)) {
      index_.erase(recent_.back().group);
      recent_.pop_back();
    }
    // With maxAddresses 0 nothing is tracked: each failure counts as the first and never bans.
    if (limits_.maxAddresses == 0) return Failure{1, false};
    recent_.push_front(Entry{group, 0, now, {}});
    entry = recent_.begin();
    index_.emplace(group, entry);
  }
  Failure f;
  f.failures = ++entry->failures;
  // banAfter 0 disables bans, and a ban still running is not extended.
  if (limits_.banAfter > 0 && f.failures >= limits_.banAfter && entry->bannedUntil <= now) {
    entry->bannedUntil = now + limits_.banTime;
    f.banned = true;
  }
  return f;
}

void LoginThrottle::forget(const net::AddressGroup& group) {
  std::lock_guard lock(mu_);
  auto it = index_.find(group);
  if (it == index_.end()) return;
  recent_.erase(it->second);
  index_.erase(it);
}

std::size_t LoginThrottle::tracked() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

LoginOutcome attemptLogin(LoginThrottle* throttle, std::string_view peer, const std::function<bool()>& check) {
  // A null throttle means no counting: only check decides.
  if (throttle != nullptr) return throttle->attempt(peer, check);
  return check() ? LoginOutcome::Accepted : LoginOutcome::Rejected;
}

}  // namespace pw::auth
