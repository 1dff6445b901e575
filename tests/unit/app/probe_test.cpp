/*
 * Tests the port and server probes against real loopback listeners. checkPort must fail on a port
 * another listener holds, with the bind error in its message, and must leave that holder able to
 * accept. On a free port it must succeed and let go of the port again. checkServer and
 * checkLocalServer dial a TestServer, a listener served on a background thread, and read its
 * greeting. checkServer's errors carry a prefix that checkLocalServer's lack, and the exact texts
 * are asserted, so their wording is part of what these tests hold fixed.
 */
#include "app/probe.h"

#include <gtest/gtest.h>

#include <future>

#include "net/socket.h"

namespace pw::app {
namespace {

using namespace net;

using namespace std::chrono_literals;

TEST(ProbeTest, CheckPortOnHeldPortFailsAndLeavesTheHolderAlone) {
  // ":0" asks for any free port on all addresses; the chosen port is read back from the listener.
  auto held = listenTCP4(":0");
  ASSERT_TRUE(held);
  auto addr = fmt::format(":{}", (*held)->port());
  // addr keeps the ":port" form, and the expected text repeats it twice: once as the port label
  // and once inside the bind error.
  auto st = checkPort(addr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), fmt::format("端口 {} 被占用: listen tcp4 {}: bind: address already in use", addr, addr));
  // The holder still accepts.
  auto c = dial(fmt::format("127.0.0.1:{}", (*held)->port()), 2s);
  ASSERT_TRUE(c);
  // accept can only succeed if the probe left the holder's socket open and listening.
  EXPECT_TRUE((*held)->accept());
}

TEST(ProbeTest, CheckPortOnFreePortLeavesItFree) {
  auto ln = listenTCP4("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto addr = fmt::format("127.0.0.1:{}", (*ln)->port());
  // Resetting the pointer drops the listener, so the port is free when checkPort runs.
  ln->reset();
  EXPECT_TRUE(checkPort(addr));
  // This listen only succeeds on the same address if checkPort closed its own socket.
  EXPECT_TRUE(listenTCP4(addr));  // the check let go of it
}

// A listener that answers each connection with `greeting` (none: silent;
// "close": closes at once) and then keeps the connection until it ends.
struct TestServer {
  // The greeting string selects the behaviour: "close" returns at once, empty writes nothing,
  // anything else is written before the read.
  explicit TestServer(std::string greeting) {
    auto l = listenTCP4("127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = std::move(*l);
    port = ln->port();
    // The thread captures this, so the future must be waited on before the members go away, which
    // the destructor does.
    loop = std::async(std::launch::async, [this, greeting] {
      (void)serve(
          *ln,
          [greeting](ConnPtr c) {
            if (greeting == "close") return;
            if (!greeting.empty()) (void)c->write(greeting);
            char buf[64];
            // The read blocks until the client closes; the 10 s deadline bounds a handler whose
            // client never does.
            c->setReadDeadline(after(10s));
            (void)c->read(buf);
          },
          [](const Error&) {});
    });
  }
  // The listener is closed first so that serve returns; waiting on the loop while it still listens
  // would not end.
  ~TestServer() {
    ln->close();
    loop.wait();
  }
  ListenerPtr ln;
  int port = 0;
  std::future<void> loop;
};

TEST(ProbeTest, CheckServerOnGreetingListener) {
  TestServer s("220 whatever it says\r\n");
  for (auto host : {"", "0.0.0.0", "127.0.0.1"}) {
    auto addr = fmt::format("{}:{}", host, s.port);
    EXPECT_TRUE(checkServer(addr)) << addr;
    EXPECT_TRUE(checkLocalServer(addr)) << addr;
  }
}

TEST(ProbeTest, AGreetingWithoutLineFeedStillCounts) {
  TestServer s("+OK");  // then the server waits: the probe's read deadline ends it
  EXPECT_TRUE(checkServer(fmt::format(":{}", s.port)));
}

TEST(ProbeTest, CheckServerOnFreePort) {
  auto ln = listenTCP4("127.0.0.1:0");
  ASSERT_TRUE(ln);
  int port = (*ln)->port();
  ln->reset();
  auto addr = fmt::format(":{}", port);
  auto st = checkServer(addr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            fmt::format("无法连接到服务器 {}: dial tcp 127.0.0.1:{}: connect: connection refused", addr, port));
  // checkLocalServer returns the bare dial error, without the prefix checkServer adds.
  auto local = checkLocalServer(addr);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().text(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
}

TEST(ProbeTest, PeerThatClosesWithoutGreeting) {
  TestServer s("close");
  auto addr = fmt::format("127.0.0.1:{}", s.port);
  auto st = checkServer(addr);
  ASSERT_FALSE(st);
  // A peer that closes before sending any byte gives EOF instead of a greeting.
  EXPECT_EQ(st.error().text(), "无法读取服务器响应: EOF");
  auto local = checkLocalServer(addr);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().text(), "EOF");
}

TEST(ProbeTest, SilentListenerIsBoundedByTheReadDeadline) {
  TestServer s("");
  auto st = checkServer(fmt::format("127.0.0.1:{}", s.port));
  ASSERT_FALSE(st);
  // isTimeout lets a caller tell a silent server from a refused one; rfind(prefix, 0) == 0 is a
  // starts-with test.
  EXPECT_TRUE(st.error().isTimeout());
  EXPECT_EQ(st.error().text().rfind("无法读取服务器响应: read tcp 127.0.0.1:", 0), 0u) << st.error().text();
  EXPECT_NE(st.error().text().find("i/o timeout"), std::string::npos);
}

}  // namespace
}  // namespace pw::app
