// The descriptor limit and the share of it that connections may take.
#include "app/connection_limits.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace pw::app {
namespace {

TEST(ConnectionLimits, BudgetKeepsAReserveForFiles) {
  struct Case {
    uint64_t descriptors;
    std::size_t want;
  } cases[] = {
      {0, 0},       // unknown: no limit
      {1024, 896},  // an eighth kept for files
      {1048576, 917504},
      {300, 236},  // at least 64 kept
      {100, 50},   // too few for the reserve: half
      {1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionBudget(c.descriptors), c.want) << c.descriptors;
  }
}

TEST(ConnectionLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  auto raised = raiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().text();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(*raised, static_cast<uint64_t>(after.rlim_cur));
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
}

TEST(ConnectionLimits, EveryServiceCountsInTheTotal) {
  ServiceLimiters l = makeServiceLimiters(2, 5);
  auto a = l.smtp->tryAcquire("192.0.2.1:1");
  auto b = l.pop3->tryAcquire("192.0.2.1:2");
  auto c = l.imap->tryAcquire("192.0.2.1:3");
  auto d = l.imap->tryAcquire("192.0.2.1:4");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_FALSE(l.imap->tryAcquire("192.0.2.1:5")) << "two per address and service";
  auto e = l.smtp->tryAcquire("192.0.2.9:1");
  ASSERT_TRUE(e);
  EXPECT_EQ(l.total->active(), 5u);
  EXPECT_FALSE(l.pop3->tryAcquire("192.0.2.10:1")) << "five in all";
}

}  // namespace
}  // namespace pw::app
