// Connections over the per-address limit are refused; other clients are not.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pop3_harness.h"

namespace pw::test {
namespace {

TEST(Pop3Limits, AFloodFromOneAddressIsRefusedWhileOthersAreServed) {
  auto limiter = net::ConnectionLimiter::create("POP3", {.perAddress = 3, .total = 0});
  Pop3Harness h(false, Pop3Harness::defaultUsers(), [&](pop3::POP3Settings& s) { s.limiter = limiter; });
  std::vector<std::unique_ptr<Pop3Client>> flood;
  for (int i = 0; i < 3; ++i) {
    flood.push_back(std::make_unique<Pop3Client>(h.port(), "127.0.0.2"));
    EXPECT_EQ(flood.back()->line(), "+OK POP3 server ready");
  }
  for (int i = 0; i < 2; ++i) {
    Pop3Client over(h.port(), "127.0.0.2");
    EXPECT_EQ(over.line(), "-ERR Too many connections, try again later");
    EXPECT_TRUE(over.closed());
  }
  Pop3Client other(h.port(), "127.0.0.3");
  EXPECT_EQ(other.line(), "+OK POP3 server ready");
  EXPECT_TRUE(other.login(kAlice, kAlicePassword));

  // A connection that ends gives its place back.
  flood.pop_back();
  for (int i = 0; i < 500 && limiter->activeFrom("127.0.0.2:0") > 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Pop3Client again(h.port(), "127.0.0.2");
  EXPECT_EQ(again.line(), "+OK POP3 server ready");
}

}  // namespace
}  // namespace pw::test
