// Listeners, dialling, spawn and the accept loop over loopback.
#include "net/socket.h"

#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/net_pair.h"

namespace pw::net {
namespace {

using namespace std::chrono_literals;

// True when this machine can listen on the IPv6 loopback address.
bool haveIPv6Loopback() {
  // Binding an IPv6 socket to ::1 with port 0 probes for IPv6 support; the socket is closed
  // whatever the result.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TEST(SocketTest, IPv4ListenerRefusesIPv6Loopback) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  auto ln = listenTCP4(":0");
  ASSERT_TRUE(ln) << ln.error().text();
  EXPECT_EQ((*ln)->addr().rfind("0.0.0.0:", 0), 0u) << (*ln)->addr();
  // Port 0 asks the kernel for a free port; port() reports the one it chose.
  int port = (*ln)->port();
  auto v4 = dial(fmt::format("127.0.0.1:{}", port), 2s);
  EXPECT_TRUE(v4) << v4.error().text();
  auto v6 = dial(fmt::format("[::1]:{}", port), 2s);
  ASSERT_FALSE(v6);
  EXPECT_NE(v6.error().text().find("connection refused"), std::string::npos) << v6.error().text();
  EXPECT_EQ(v6.error().text().rfind(fmt::format("dial tcp [::1]:{}: connect: ", port), 0), 0u) << v6.error().text();
}

TEST(SocketTest, DualStackListenerAcceptsBothFamilies) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  // listenTCP, unlike listenTCP4, takes dials from both the IPv4 and IPv6 loopback on one port.
  auto ln = listenTCP(":0");
  ASSERT_TRUE(ln) << ln.error().text();
  int port = (*ln)->port();
  for (auto host : {"127.0.0.1", "[::1]"}) {
    auto c = dial(fmt::format("{}:{}", host, port), 2s);
    ASSERT_TRUE(c) << host << ": " << c.error().text();
    auto s = (*ln)->accept();
    ASSERT_TRUE(s);
    // An IPv4 peer on the dual-stack socket shows as plain IPv4.
    std::string want = std::string(host) == "127.0.0.1" ? "127.0.0.1:" : "[::1]:";
    EXPECT_EQ((*s)->remoteAddr().rfind(want, 0), 0u) << (*s)->remoteAddr();
  }
}

// A second listener on a held port fails in bind, and the error text has the form "listen tcp4
// <addr>: bind: <reason>".
TEST(SocketTest, BusyPortAndBadAddresses) {
  auto held = listenTCP4("127.0.0.1:0");
  ASSERT_TRUE(held);
  auto addr = fmt::format("127.0.0.1:{}", (*held)->port());
  auto again = listenTCP4(addr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), fmt::format("listen tcp4 {}: bind: address already in use", addr));

  struct Case {
    std::string addr;
    std::string want;
  } cases[] = {
      {":99999", "listen tcp4 :99999: address 99999: invalid port"},
      {":-1", "listen tcp4 :-1: address -1: invalid port"},
      {"2525", "listen tcp4 2525: address 2525: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = listenTCP4(c.addr);
    ASSERT_FALSE(r) << c.addr;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(SocketTest, DialResolvesNamesAndEmptyHost) {
  auto ln = listenTCP4("127.0.0.1:0");
  ASSERT_TRUE(ln);
  int port = (*ln)->port();
  // An empty host dials the local machine, as "localhost" does.
  for (auto addr : {fmt::format("localhost:{}", port), fmt::format(":{}", port)}) {
    auto c = dial(addr, 2s);
    // "localhost" may resolve to ::1 first; the IPv4 address is tried next.
    ASSERT_TRUE(c) << addr << ": " << c.error().text();
    ASSERT_TRUE((*ln)->accept());
  }
}

TEST(SocketTest, DialFailures) {
  // A port with no listener: refused at once.
  auto ln = listenTCP4("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto addr = fmt::format("127.0.0.1:{}", (*ln)->port());
  // Destroying the listener leaves the port with nothing listening, so the dial is refused at
  // once.
  ln->reset();
  auto r = dial(addr, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("dial tcp {}: connect: connection refused", addr));

  // The .invalid top-level domain never resolves, so the lookup fails and its text starts with
  // "dial tcp: lookup <host>: ".
  auto noPort = dial("127.0.0.1", 2s);
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().text(), "dial tcp: address 127.0.0.1: missing port in address");

  auto noHost = dial("no-such-host.invalid:25", 2s);
  ASSERT_FALSE(noHost);
  EXPECT_EQ(noHost.error().text().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << noHost.error().text();
}

// accept blocks on another thread, and close from this thread makes it return a Closed error.
TEST(SocketTest, CloseEndsAcceptAndFreesThePort) {
  auto ln = listenTCP4("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto addr = fmt::format("127.0.0.1:{}", (*ln)->port());
  auto accepting = std::async(std::launch::async, [&] { return (*ln)->accept(); });
  std::this_thread::sleep_for(50ms);
  (*ln)->close();
  auto r = accepting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Closed));
  EXPECT_NE(r.error().text().find("use of closed network connection"), std::string::npos);
  // A closed listener no longer holds its port, even before it is destroyed.
  auto again = listenTCP4(addr);
  EXPECT_TRUE(again) << again.error().text();
}

// All three clients connect first and are then answered in reverse order. Handled one after
// another, the first handler would wait for data that its client sends last, so the test passes
// only when the handlers run at the same time.
TEST(SocketTest, ServeRunsEachConnectionOnItsOwnThread) {
  auto ln = listenTCP4("127.0.0.1:0");
  ASSERT_TRUE(ln);
  int port = (*ln)->port();
  std::mutex mu;
  std::condition_variable cv;
  int handled = 0;
  auto serving = std::async(std::launch::async, [&] {
    return serve(
        **ln,
        [&](ConnPtr c) {
          // Each handler blocks until its client speaks: they must overlap.
          char buf[16];
          c->setReadDeadline(after(10s));
          auto n = c->read(buf);
          if (n) (void)c->write(std::string_view(buf, *n));
          std::lock_guard lock(mu);
          ++handled;
          cv.notify_all();
        },
        [](const Error&) {});
  });
  std::vector<ConnPtr> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = dial(fmt::format("127.0.0.1:{}", port), 2s);
    ASSERT_TRUE(c);
    clients.push_back(std::move(*c));
  }
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
    ASSERT_TRUE((*it)->write("hi"));
    char buf[4];
    (*it)->setReadDeadline(after(10s));
    auto n = (*it)->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "hi");
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return handled == 3; }));
  }
  (*ln)->close();
  EXPECT_TRUE(serving.get());
}

TEST(SocketTest, ServeRefusesConnectionsOverTheLimiter) {
  auto ln = listenTCP4("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().text();
  const int port = (*ln)->port();
  // One connection per address and no total.
  auto limiter = ConnectionLimiter::create("TEST", {.perAddress = 1, .total = 0});
  auto serving = std::async(std::launch::async, [&] {
    return serve(
        **ln,
        [](ConnPtr c) {
          // Greets, then holds the connection until the client leaves.
          c->setDeadline(after(10s));
          (void)c->write("hello\r\n");
          char buf[16];
          while (c->read(buf)) {
          }
        },
        [](const Error&) {}, {.limiter = limiter, .refusal = "busy\r\n"});
  });
  auto first = test::dialFrom("127.0.0.2", port);
  ASSERT_TRUE(first) << first.error().text();
  char buf[16];
  (*first)->setReadDeadline(after(10s));
  auto n = (*first)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello\r\n");

  // Over the limit: told so and closed, whatever it sends.
  auto second = test::dialFrom("127.0.0.2", port);
  ASSERT_TRUE(second);
  // readToEnd marks the end of stream with "<EOF>", so the refused connection got only the refusal
  // text and never the greeting.
  EXPECT_EQ(test::readToEnd(**second), "busy\r\n<EOF>");
  // Another address is served meanwhile.
  auto other = test::dialFrom("127.0.0.3", port);
  ASSERT_TRUE(other);
  (*other)->setReadDeadline(after(10s));
  n = (*other)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello\r\n");
  (*other)->close();

  // The slot is free again once the handler has returned.
  (*first)->close();
  // The handler returns only after its read sees the close on the server thread, so the count is
  // polled for up to 10 s (500 × 20 ms).
  for (int i = 0; i < 500 && limiter->activeFrom("127.0.0.2:0") > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(limiter->activeFrom("127.0.0.2:0"), 0u);
  auto third = test::dialFrom("127.0.0.2", port);
  ASSERT_TRUE(third);
  (*third)->setReadDeadline(after(10s));
  n = (*third)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello\r\n");
  (*third)->close();

  (*ln)->close();
  EXPECT_TRUE(serving.get());
}

TEST(SocketTest, SpawnOwnsMoveOnlyState) {
  std::promise<std::string> done;
  auto fut = done.get_future();
  auto owned = std::make_unique<std::string>("owned");
  // A promise and a unique_ptr moved into the lambda make it move-only. The long name is cut to 15
  // bytes plus the terminator, so it reads back as "pw-test-spawn-w".
  spawn("pw-test-spawn-with-a-long-name", [p = std::move(done), s = std::move(owned)]() mutable {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    p.set_value(*s + " " + name);
  });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "owned pw-test-spawn-w");
}

// Fills 64 KiB of stack below the caller; returns where they were.
__attribute__((noinline)) uintptr_t touchDeepStack() {
  // volatile keeps the array and its writes; one write every 512 bytes touches every page of the
  // 64 KiB, and noinline keeps the array in a frame below the caller's.
  volatile char deep[64 * 1024];
  for (std::size_t i = 0; i < sizeof deep; i += 512) deep[i] = 1;
  return reinterpret_cast<uintptr_t>(&deep[0]);
}

// How many of the pages in [from, from + bytes) are resident.
std::size_t residentPages(uintptr_t from, std::size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // start rounds from up to a page boundary and n counts the whole pages from there to the end.
  // With 4096-byte pages, from 0x1010 and 0x3000 bytes: start is 0x2000 and n is (0x4010 − 0x2000)
  // / 0x1000 = 2.
  const uintptr_t start = (from + page - 1) & ~(page - 1);
  const std::size_t n = (from + bytes - start) / page;
  std::vector<unsigned char> in(n);
  // If mincore fails every page counts as resident, so the later check for zero cannot pass by
  // chance.
  if (::mincore(reinterpret_cast<void*>(start), n * page, in.data()) != 0) return n;
  // The low bit of each byte mincore returns marks that page as resident.
  return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

TEST(SocketTest, ReleaseUnusedStackGivesBackWhatDeeperCallsTouched) {
  std::promise<std::pair<std::size_t, std::size_t>> done;
  auto fut = done.get_future();
  spawn("pw-test-stack", [p = std::move(done)]() mutable {
    const uintptr_t deep = touchDeepStack();
    // 48 KiB from the array's lowest address lies wholly below the frame that remains once
    // touchDeepStack has returned.
    const std::size_t before = residentPages(deep, 48 * 1024);
    releaseUnusedStack();
    const std::size_t after = residentPages(deep, 48 * 1024);
    touchDeepStack();  // the stack still grows into them
    p.set_value({before, after});
  });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  const auto [before, after] = fut.get();
  // With 4 KiB pages 48 KiB is 12 pages, and rounding the start up can lose one, hence at least 11
  // resident before the release and none after it.
  EXPECT_GE(before, 11u);
  EXPECT_EQ(after, 0u);
}

}  // namespace
}  // namespace pw::net
