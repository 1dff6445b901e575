/*
 * Tests LoginThrottle by replaying scripted logins through TestThrottle, a controllable clock that
 * records the delays the throttle asks for. play advances that clock and calls attempt with a
 * checker lambda. It then checks the outcome, whether the password check ran (it must not for a
 * refused login), and the exact delay recorded for that step. The scenarios cover a 2 s delay from
 * the fourth failure on, a ban from the tenth, and a fresh start after a success or a quiet
 * window. They also cover grouping of peers by address (ports ignored, IPv6 by /64, mapped IPv4 as
 * IPv4), banAfter = 0, peers with no address, and the maxAddresses cap.
 */
#include "auth/login_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_throttle.h"

namespace pw::auth {
namespace {

using namespace std::chrono_literals;

// One login: who, whether the password is right, and what must come of it.
struct Step {
  // The peer as the throttle receives it; the tests show that the port part never separates two
  // peers.
  const char* peer;
  // What the checker lambda returns when the throttle calls it.
  bool right;
  LoginOutcome expect;
  std::chrono::milliseconds delay = 0ms;  // slept before the answer
  std::chrono::seconds advance = 0s;      // the clock moves on before the login
};

constexpr LoginOutcome kOk = LoginOutcome::Accepted;
constexpr LoginOutcome kNo = LoginOutcome::Rejected;
constexpr LoginOutcome kBan = LoginOutcome::Refused;

void play(test::TestThrottle& t, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // The advance is applied before the attempt, so it belongs to this step's own login.
    t.advance(s.advance);
    bool checked = false;
    const LoginOutcome got = t.throttle()->attempt(s.peer, [&] {
      checked = true;
      return s.right;
    });
    EXPECT_EQ(got, s.expect) << "step " << i << " " << s.peer;
    // The checker must run for every Accepted or Rejected step and never for a Refused one.
    EXPECT_EQ(checked, s.expect != kBan) << "step " << i << ": a banned address is not checked";
    // takeDelays drains what was recorded, so each step sees only its own delays: none, or exactly
    // one of s.delay.
    const auto delays = t.takeDelays();
    EXPECT_EQ(delays, s.delay == 0ms ? std::vector<std::chrono::milliseconds>{}
                                     : std::vector<std::chrono::milliseconds>{s.delay})
        << "step " << i;
  }
}

// n failures of `peer`: the first three at once, the rest after 2 s; the
// tenth starts the ban.
std::vector<Step> failures(const char* peer, int n) {
  std::vector<Step> steps;
  // Example: failures(p, 10) gives three steps with no delay and seven with 2000 ms; the ban
  // applies from the attempt after the tenth.
  for (int i = 1; i <= n; ++i) steps.push_back({peer, false, kNo, i > 3 ? 2000ms : 0ms});
  return steps;
}

// a is taken by value, so a chain of + extends one copied vector at each step.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LoginThrottle, DelaysThenBansAnAddressAlone) {
  test::TestThrottle t;
  test::LogCapture log;
  // Trace: the tenth failure bans the IP for every port, even with the right password. Another IP
  // is unaffected. The ban still holds 14 min later, and is over after a further 61 s (15m1s in
  // all).
  play(t, failures("192.0.2.1:1000", 10) + std::vector<Step>{
                                               {"192.0.2.1:2000", true, kBan},  // the right password too
                                               {"192.0.2.2:1000", true, kOk},   // another address
                                               {"192.0.2.1:3000", false, kBan, 0ms, 14min},
                                               {"192.0.2.1:3000", true, kOk, 0ms, 61s},  // the ban is over
                                           });
  // Each threshold warning is logged once, not once per failure after it.
  EXPECT_EQ(log.count("警告: 客户端 192.0.2.1 登录失败 4 次，此后每次失败延迟 2s 答复"), 1);
  EXPECT_EQ(log.count("警告: 客户端 192.0.2.1 登录失败 10 次，15m0s 内拒绝其所有登录"), 1);
  EXPECT_EQ(log.count("警告"), 2);
}

TEST(LoginThrottle, ASuccessOrAQuietWindowStartsAfresh) {
  test::TestThrottle t;
  // Trace: 5 failures, then a success resets the count, so in the next 4 failures only the fourth
  // is delayed. After 15 min with no login the failure counts as the first again, and 2 more bring
  // it to 3.
  play(t, failures("192.0.2.1:1", 5) + std::vector<Step>{{"192.0.2.1:1", true, kOk}} + failures("192.0.2.1:1", 4) +
              std::vector<Step>{{"192.0.2.1:1", false, kNo, 0ms, 15min}} + failures("192.0.2.1:1", 2));
  EXPECT_EQ(t.throttle()->tracked(), 1u);
  play(t, {{"192.0.2.1:1", true, kOk}});
  // A success drops the address from tracking entirely.
  EXPECT_EQ(t.throttle()->tracked(), 0u);
}

TEST(LoginThrottle, GroupsIpv6By64AndMappedIpv4AsIpv4) {
  test::TestThrottle t;
  std::vector<Step> steps;
  const char* peers[] = {"[2001:db8:1:2::1]:5", "[2001:db8:1:2:ffff::9]:6", "2001:db8:1:2::77"};
  // Three spellings in one /64 (bracketed with port, bare) share one count: 9 failures, the 4th to
  // 9th delayed.
  for (int i = 0; i < 9; ++i) steps.push_back({peers[i % 3], false, kNo, i >= 3 ? 2000ms : 0ms});
  // A different /64 is its own group, so it is not delayed.
  steps.push_back({"[2001:db8:1:3::1]:5", false, kNo});  // the next /64
  // The tenth failure of the first /64; the next attempt from it is refused.
  steps.push_back({"[2001:db8:1:2::5]:7", false, kNo, 2000ms});
  steps.push_back({"[2001:db8:1:2::5]:7", true, kBan});
  steps.push_back({"[::ffff:127.0.0.1]:9", false, kNo});
  steps.push_back({"127.0.0.1:9", false, kNo});
  steps.push_back({"127.0.0.1:10", false, kNo});
  steps.push_back({"[::ffff:127.0.0.1]:9", false, kNo, 2000ms});  // loopback counts too
  play(t, steps);
}

TEST(LoginThrottle, NoBansWhenBanAfterIsZeroAndNoThrottleWithoutAnAddress) {
  // With banAfter = 0 the delays still apply but no count leads to a ban.
  test::TestThrottle t(ThrottleLimits{.banAfter = 0});
  play(t, failures("192.0.2.1:1", 30) + std::vector<Step>{{"192.0.2.1:1", true, kOk}});
  std::vector<Step> steps;
  // "memory" carries no address, so it is never delayed or tracked.
  for (int i = 0; i < 20; ++i) steps.push_back({"memory", false, kNo});
  play(t, steps);
  EXPECT_EQ(t.throttle()->tracked(), 0u);
}

TEST(LoginThrottle, TracksAtMostMaxAddressesForgettingTheLeastRecent) {
  test::TestThrottle t(ThrottleLimits{.maxAddresses = 3});
  // Trace: .1 reaches 4 failures, .2 and .3 one each, then .1 fails again (5th, delayed) and
  // becomes the most recent. .4 then pushes out .2, the least recent.
  play(t, failures("192.0.2.1:1", 4) + failures("192.0.2.2:1", 1) + failures("192.0.2.3:1", 1) +
              std::vector<Step>{{"192.0.2.1:1", false, kNo, 2000ms}} +  // now the most recent
              failures("192.0.2.4:1", 1));                              // pushes out 192.0.2.2
  EXPECT_EQ(t.throttle()->tracked(), 3u);
  // .1 is still remembered (6th failure, delayed); .2 was forgotten, so its failure counts as the
  // first.
  play(t, {{"192.0.2.1:1", false, kNo, 2000ms}, {"192.0.2.2:1", false, kNo}});
  // Groups whose window is over make room before any other is forgotten.
  t.advance(16min);
  // After 16 min every window is over, so adding .9 drops the expired groups and leaves only .9.
  play(t, failures("192.0.2.9:1", 1));
  EXPECT_EQ(t.throttle()->tracked(), 1u);
}

}  // namespace
}  // namespace pw::auth
