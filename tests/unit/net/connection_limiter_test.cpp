// Counting connections per client address group and in all.
#include "net/connection_limiter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace pw::net {
namespace {

// Peers with the same IPv4 address group together whatever their port, or with none; IPv6 peers
// group by their first 64 bits; IPv4-mapped IPv6 addresses group with the plain IPv4 address.
TEST(AddressGroup, ClientsCountByAddressAndIpv6By64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.1:25", "192.0.2.1:4000", true},
      {"192.0.2.1:25", "192.0.2.2:25", false},
      {"192.0.2.1", "192.0.2.1:110", true},
      // A dual-stack listener sees IPv4 clients as mapped addresses.
      {"[::ffff:192.0.2.1]:143", "192.0.2.1:143", true},
      {"[2001:db8:1:2::1]:143", "[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:993", true},
      {"[2001:db8:1:2::1]:143", "2001:db8:1:2:ffff::", true},
      {"[2001:db8:1:2::1]:143", "[2001:db8:1:3::1]:143", false},
      {"[2001:db8:1:2::1]:143", "[2001:db9:1:2::1]:143", false},
      // An IPv6 /64 whose leading bytes spell an IPv4 address is no IPv4 client.
      {"[c000:201::]:1", "192.0.2.1:1", false},
  };
  // Equal groups must also hash alike, so they land on one entry of a hash map.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    auto a = addressGroup(c.a);
    auto b = addressGroup(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.same);
    if (c.same) {
      EXPECT_EQ(AddressGroupHash()(*a), AddressGroupHash()(*b));
    }
  }
  // The text form shows an IPv6 group as its /64 prefix with the rest zeroed, and a mapped address
  // as plain IPv4.
  EXPECT_EQ(addressGroup("[2001:db8:1:2:3:4:5:6]:25")->text(), "2001:db8:1:2::/64");
  EXPECT_EQ(addressGroup("[::ffff:192.0.2.7]:25")->text(), "192.0.2.7");
  // An empty string, a host name, a scoped link-local address, a three-part IPv4 address and a
  // plain word give no group.
  for (const char* bad : {"", "localhost:25", "[fe80::1%eth0]:25", "192.0.2:25", "pipe"}) {
    EXPECT_FALSE(addressGroup(bad)) << bad;
  }
}

TEST(ConnectionLimiter, PerAddressLimitAndRelease) {
  // Two per address and no total limit, since 0 means none.
  auto limiter = ConnectionLimiter::create("SMTP", {.perAddress = 2, .total = 0});
  std::vector<ConnectionLimiter::Slot> held;
  for (const char* peer : {"192.0.2.1:1000", "192.0.2.1:1001"}) {
    auto slot = limiter->tryAcquire(peer);
    ASSERT_TRUE(slot) << peer;
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(limiter->tryAcquire("192.0.2.1:1002"));
  // Another address, and one that is no IP address, are not held back.
  auto other = limiter->tryAcquire("192.0.2.2:1000");
  // "pipe" has no group: it is admitted and counted in active() but under no address, which is why
  // active() is 4 and activeFrom is 2.
  auto unknown = limiter->tryAcquire("pipe");
  EXPECT_TRUE(other && unknown);
  EXPECT_EQ(limiter->activeFrom("192.0.2.1:1"), 2u);
  EXPECT_EQ(limiter->active(), 4u);

  // A moved-from slot gives nothing back; the slot it moved to does.
  ConnectionLimiter::Slot moved = std::move(held.back());
  held.pop_back();
  EXPECT_FALSE(limiter->tryAcquire("192.0.2.1:1003"));
  { ConnectionLimiter::Slot gone = std::move(moved); }
  auto again = limiter->tryAcquire("192.0.2.1:1004");
  EXPECT_TRUE(again);

  // Releasing every slot, including those inside optionals, brings both counts back to zero.
  held.clear();
  again.reset();
  other.reset();
  unknown.reset();
  EXPECT_EQ(limiter->active(), 0u);
  EXPECT_EQ(limiter->activeFrom("192.0.2.1:1"), 0u);
}

// Default options are zero for both limits, so 500 connections from one address all pass.
TEST(ConnectionLimiter, ZeroMeansNoLimit) {
  auto limiter = ConnectionLimiter::create("POP3", {});
  std::vector<ConnectionLimiter::Slot> held;
  for (int i = 0; i < 500; ++i) {
    auto slot = limiter->tryAcquire("[2001:db8::1]:110");
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_EQ(limiter->active(), 500u);
}

TEST(ConnectionLimiter, ServicesShareTheTotal) {
  // A limiter with an empty name and only a total acts as the shared parent of the two service
  // limiters passed it below.
  auto total = ConnectionLimiter::create("", {.perAddress = 0, .total = 3});
  auto smtp = ConnectionLimiter::create("SMTP", {.perAddress = 2, .total = 0}, total);
  auto imap = ConnectionLimiter::create("IMAP", {.perAddress = 2, .total = 0}, total);
  auto a = smtp->tryAcquire("192.0.2.1:1");
  auto b = imap->tryAcquire("192.0.2.1:2");
  auto c = imap->tryAcquire("192.0.2.2:3");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(total->active(), 3u);
  // The total holds a, b and c, so it refuses this peer although smtp's own per-address limit is
  // not reached.
  EXPECT_FALSE(smtp->tryAcquire("192.0.2.3:4"));
  EXPECT_EQ(smtp->active(), 1u) << "a refusal by the total counts nowhere";

  // A refusal by the service itself gives the total's slot back.
  b.reset();
  auto d = imap->tryAcquire("192.0.2.2:5");
  ASSERT_TRUE(d);
  EXPECT_FALSE(imap->tryAcquire("192.0.2.2:6"));
  EXPECT_EQ(total->active(), 3u);

  // Slots keep their limiters alive.
  smtp.reset();
  imap.reset();
  total.reset();
  a.reset();
  c.reset();
  d.reset();
}

// With one slot per address, five refusals for each group give one warning each, naming the group:
// the address for IPv4 and the /64 for IPv6, without port.
TEST(ConnectionLimiter, RefusalsAreLoggedOncePerAddress) {
  test::LogCapture log;
  auto total = ConnectionLimiter::create("", {.perAddress = 0, .total = 3});
  auto limiter = ConnectionLimiter::create("SMTP", {.perAddress = 1, .total = 0}, total);
  auto a = limiter->tryAcquire("192.0.2.1:1");
  auto b = limiter->tryAcquire("[2001:db8:0:1::1]:1");
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(limiter->tryAcquire("192.0.2.1:2"));
    EXPECT_FALSE(limiter->tryAcquire("[2001:db8:0:1::2]:1"));
  }
  EXPECT_EQ(log.count("警告: [SMTP] 来自 192.0.2.1 的连接数已达上限 1，拒绝新连接"), 1);
  EXPECT_EQ(log.count("警告: [SMTP] 来自 2001:db8:0:1::/64 的连接数已达上限 1，拒绝新连接"), 1);

  // c brings the total to 3, so the next five peers, each from a new address, are refused by the
  // total; this logs once, naming the first refused peer with its port.
  auto c = limiter->tryAcquire("192.0.2.3:1");
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter->tryAcquire(fmt::format("192.0.2.{}:1", 10 + i)));
  EXPECT_EQ(log.count("警告: 连接总数已达上限 3，拒绝来自 192.0.2.10:1 的新连接"), 1);
  // Three warnings in all: one per group and one for the total.
  EXPECT_EQ(log.count("警告: "), 3);
}

TEST(ConnectionLimiter, ConcurrentAdmissionsNeverPassTheLimits) {
  // Four threads over two addresses, two threads each; every iteration takes a slot, checks both
  // counts while holding it, and releases it at the end of the loop body.
  auto total = ConnectionLimiter::create("", {.perAddress = 0, .total = 6});
  auto limiter = ConnectionLimiter::create("IMAP", {.perAddress = 4, .total = 0}, total);
  std::atomic<int> admitted{0};
  std::atomic<bool> overLimit{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string peer = fmt::format("192.0.2.{}:1", t % 2);  // two addresses, two threads each
      for (int i = 0; i < 2000; ++i) {
        auto slot = limiter->tryAcquire(peer);
        if (!slot) continue;
        ++admitted;
        if (limiter->activeFrom(peer) > 4 || total->active() > 6) overLimit = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overLimit.load());
  EXPECT_GT(admitted.load(), 0);
  // Once all threads have joined, both counts are back at zero, so every admitted slot was
  // released.
  EXPECT_EQ(limiter->active(), 0u);
  EXPECT_EQ(total->active(), 0u);
}

}  // namespace
}  // namespace pw::net
