// MX ordering, and MX and address look-ups against a real DNS server
// (dnsmasq started by the test).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dnsmasq_server.h"
#include "smtp/client/dial_host.h"
#include "smtp/client/mx.h"

namespace pw::smtp {
namespace {

using namespace std::chrono_literals;
using Hosts = std::vector<std::string>;

TEST(OrderMXTest, AscendingPreference) {
  // The fixed seed makes the order reproducible.
  std::mt19937 rng(1);
  EXPECT_EQ(orderMX({{"c", 30}, {"a", 10}, {"b", 20}}, rng), (Hosts{"a", "b", "c"}));
  EXPECT_EQ(orderMX({}, rng), Hosts{});
  EXPECT_EQ(orderMX({{"only", 0}}, rng), Hosts{"only"});
}

// Over 200 seeds, both hosts at preference 10 come first at least once, while the lowest and
// highest preferences stay at the ends. Only ties are shuffled with the given rng.
TEST(OrderMXTest, EqualPreferencesInRandomOrder) {
  bool xFirst = false;
  bool yFirst = false;
  for (unsigned seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    auto hosts = orderMX({{"z", 20}, {"x", 10}, {"y", 10}, {"w", 5}}, rng);
    ASSERT_EQ(hosts.size(), 4u);
    EXPECT_EQ(hosts.front(), "w");
    EXPECT_EQ(hosts.back(), "z");
    xFirst |= hosts[1] == "x";
    yFirst |= hosts[1] == "y";
  }
  EXPECT_TRUE(xFirst);
  EXPECT_TRUE(yFirst);
}

class LookupTest : public testing::Test {
 protected:
  // dnsmasq starts once for the whole suite. multi.test has two MX records given out of order,
  // plain.test has only an IPv4 address, and six.test has both IPv4 and IPv6 addresses.
  static void SetUpTestSuite() {
    std::string why;
    dns_ =
        test::DnsmasqServer::start({"--mx-host=multi.test,mx2.multi.test,20", "--mx-host=multi.test,mx1.multi.test,10",
                                    "--host-record=plain.test,127.0.0.5", "--host-record=six.test,127.0.0.6,fd00::6"},
                                   why);
    // The reason is kept so that each test can skip with it.
    if (!dns_) why_ = why;
  }
  static void TearDownTestSuite() { dns_.reset(); }

  void SetUp() override {
    // With no DNS server, tests are skipped rather than failed.
    if (!dns_) GTEST_SKIP() << "no DNS server for this test: " << why_;
  }

  // Each lookup is allowed 5 seconds.
  DnsSettings settings() const { return DnsSettings{dns_->server(), 5s}; }

  static std::unique_ptr<test::DnsmasqServer> dns_;
  static std::string why_;
};

std::unique_ptr<test::DnsmasqServer> LookupTest::dns_;
std::string LookupTest::why_;

TEST_F(LookupTest, MXRecordsByPreference) {
  auto records = lookupMXRecords("multi.test", settings());
  ASSERT_TRUE(records) << records.error().text();
  ASSERT_EQ(records->size(), 2u);
  auto hosts = lookupMX("multi.test", settings());
  ASSERT_TRUE(hosts) << hosts.error().text();
  EXPECT_EQ(*hosts, (Hosts{"mx1.multi.test", "mx2.multi.test"}));
}

// A name with records but no MX, a missing name and an empty name each give their own error text.
TEST_F(LookupTest, NamesWithoutMX) {
  struct Case {
    std::string domain;
    std::string error;
  } cases[] = {
      {"plain.test", "lookup plain.test: no MX records"},     // NODATA
      {"missing.test", "lookup missing.test: no such host"},  // NXDOMAIN
      {"", "lookup : no such host"},
  };
  for (const auto& c : cases) {
    auto mx = lookupMX(c.domain, settings());
    ASSERT_FALSE(mx) << c.domain;
    EXPECT_EQ(mx.error().text(), c.error);
  }
}

TEST_F(LookupTest, HostAddresses) {
  auto v4 = lookupHost("plain.test", settings());
  ASSERT_TRUE(v4) << v4.error().text();
  EXPECT_EQ(*v4, Hosts{"127.0.0.5"});

  auto both = lookupHost("six.test", settings());
  ASSERT_TRUE(both) << both.error().text();
  // The order of the A and AAAA answers is not fixed, so the list is sorted before comparing.
  std::sort(both->begin(), both->end());
  EXPECT_EQ(*both, (Hosts{"127.0.0.6", "fd00::6"}));

  auto none = lookupHost("missing.test", settings());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "lookup missing.test: no such host");
  // An MX-only name has no address of its own.
  auto mxOnly = lookupHost("multi.test", settings());
  ASSERT_FALSE(mxOnly);
  EXPECT_EQ(mxOnly.error().text(), "lookup multi.test: no such host");
}

TEST_F(LookupTest, DialHostResolvesWithTheseServers) {
  // Nothing listens on port 1 of 127.0.0.5: the resolution worked when the
  // error names the address.
  auto conn = dialHost("plain.test", 1, 5s, settings());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "dial tcp 127.0.0.5:1: connect: connection refused");
  auto missing = dialHost("missing.test", 1, 5s, settings());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "dial tcp: lookup missing.test: no such host");
  // A bracketed address literal is dialled without any lookup.
  auto literal = dialHost("[127.0.0.7]", 1, 5s, settings());
  ASSERT_FALSE(literal);
  EXPECT_EQ(literal.error().text(), "dial tcp 127.0.0.7:1: connect: connection refused");
  // An empty host fails before any lookup or connect.
  auto empty = dialHost("", 25, 5s, settings());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "dial tcp :25: missing host");
}

// A UDP socket on loopback that never answers.
class SilentDns {
 public:
  // `sin_port` is zero, so bind takes any free port and getsockname reads it back. Nothing reads
  // the socket, so queries get no reply.
  SilentDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentDns() { ::close(fd_); }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// With 300 ms allowed and no answer, both kinds of lookup end in a timeout error.
TEST(LookupTimeoutTest, OverallDeadline) {
  SilentDns silent;
  const DnsSettings dns{silent.server(), 300ms};
  auto mx = lookupMX("slow.test", dns);
  ASSERT_FALSE(mx);
  EXPECT_TRUE(mx.error().isTimeout());
  EXPECT_EQ(mx.error().text(), "lookup slow.test: i/o timeout");
  auto host = lookupHost("slow.test", dns);
  ASSERT_FALSE(host);
  EXPECT_TRUE(host.error().isTimeout());
}

// An unparseable server list fails up front, with the list quoted in the error.
TEST(LookupTimeoutTest, MalformedServerList) {
  auto mx = lookupMX("a.test", DnsSettings{"not a server:x", 1s});
  ASSERT_FALSE(mx);
  EXPECT_EQ(mx.error().text().rfind("invalid DNS servers \"not a server:x\": ", 0), 0u) << mx.error().text();
}

}  // namespace
}  // namespace pw::smtp
