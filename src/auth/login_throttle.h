// Failed-login throttling per client address, one budget shared by every
// login of every service (SMTP AUTH, POP3 PASS, IMAP LOGIN/AUTHENTICATE).
//
// A client address counts in its group (net/address_group.h: an IPv4
// address, an IPv6 /64). Failures count within a window (15 minutes) that
// starts at the group's first failure. Past `delayAfter` failures every
// further failure is answered only after `delay` (2 s): the caller's thread
// sleeps, outside any lock, so only that connection waits. At `banAfter`
// failures (0: never) the group is refused every login for `banTime`, the
// right password included, without the password being checked. A success
// forgets the group. Loopback addresses count like any other; a peer that is
// no IP address is never throttled. A warning line ("警告") is logged when a
// group starts to be delayed and when it is banned, once each.
//
// Memory: at most `maxAddresses` groups are tracked; past that the group
// whose last failure is oldest is forgotten first, and groups whose window
// and ban are over are dropped as new ones come.
//
// Thread-safe; the lock is held only to count, never while a password is
// checked, while logging or while sleeping. Tests give it their own clock and
// sleep through ThrottleHooks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "net/address_group.h"

namespace pw::auth {

struct ThrottleLimits {
  std::size_t delayAfter = 3;  // failures answered at once within a window
  std::chrono::milliseconds delay = std::chrono::seconds(2);
  std::chrono::seconds window = std::chrono::minutes(15);
  std::size_t banAfter = 10;  // failures within a window that ban the group; 0: no bans
  std::chrono::seconds banTime = std::chrono::minutes(15);
  std::size_t maxAddresses = 100'000;
};

struct ThrottleHooks {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;                // default: Clock::now
  std::function<void(std::chrono::milliseconds)> sleep;  // default: std::this_thread::sleep_for
};

// The text every service puts in its refusal of a banned address.
inline constexpr const char* kLoginRefusedText = "Too many failed logins from your address, try again later";

enum class LoginOutcome {
  Accepted,  // the check passed
  Rejected,  // the check failed (after the delay, when one applies)
  Refused,   // the address is banned: nothing was checked
};

class LoginThrottle {
 public:
  using Clock = ThrottleHooks::Clock;

  explicit LoginThrottle(ThrottleLimits limits = {}, ThrottleHooks hooks = {});

  // A login from `peer` (as Conn::remoteAddr() renders it): Refused while its
  // group is banned; else runs `check` (the password comparison, on this
  // thread, without the lock), records the outcome, sleeps the delay after a
  // failure when one applies, and says whether `check` passed.
  LoginOutcome attempt(std::string_view peer, const std::function<bool()>& check);

  const ThrottleLimits& limits() const { return limits_; }
  // Groups tracked now.
  std::size_t tracked() const;

 private:
  struct Entry {
    net::AddressGroup group;
    uint32_t failures = 0;
    Clock::time_point windowStart;  // the first failure of the window
    Clock::time_point bannedUntil;  // the clock's epoch: never banned
  };
  using Recent = std::list<Entry>;  // most recent failure first
  struct Failure {
    uint32_t failures = 0;
    bool banned = false;  // this failure started a ban
  };

  Clock::time_point now() const;
  // True when `e` no longer counts: its ban is over, or, never banned, its
  // window has passed.
  bool stale(const Entry& e, Clock::time_point now) const;
  bool banned(const net::AddressGroup& group, Clock::time_point now) const;  // under mu_
  Failure recordFailure(const net::AddressGroup& group, Clock::time_point now);
  void forget(const net::AddressGroup& group);

  const ThrottleLimits limits_;
  const ThrottleHooks hooks_;
  mutable std::mutex mu_;
  Recent recent_;
  std::unordered_map<net::AddressGroup, Recent::iterator, net::AddressGroupHash> index_;
};

// throttle->attempt(peer, check); without a throttle, `check` alone.
LoginOutcome attemptLogin(LoginThrottle* throttle, std::string_view peer, const std::function<bool()>& check);

}  // namespace pw::auth
