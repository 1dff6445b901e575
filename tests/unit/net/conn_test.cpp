// Plain TCP connections over loopback: deadlines, end of stream, resets,
// close from another thread, and the error texts callers classify on.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/conn.h"
#include "support/net_pair.h"

namespace pw::net {
namespace {

using namespace std::chrono_literals;

TEST(TcpConnTest, ReadWithNothingToReadTimesOutAtItsDeadline) {
  auto p = test::tcpPair();
  auto start = Clock::now();
  p.server->setReadDeadline(after(300ms));
  char buf[16];
  auto r = p.server->read(buf);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout());
  EXPECT_NE(r.error().text().find("i/o timeout"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().rfind("read tcp 127.0.0.1:", 0), 0u) << r.error().text();
  EXPECT_GE(took, 300ms);  // never early; the upper side is left to the test time-out

  // A time-out does not spoil the connection: data sent later is read.
  ASSERT_TRUE(p.client->write("late\n"));
  p.server->setReadDeadline(kNoDeadline);
  auto n = p.server->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "late\n");
}

TEST(TcpConnTest, PassedDeadlineFailsAtOnce) {
  auto p = test::tcpPair();
  ASSERT_TRUE(p.client->write("x"));
  p.server->setReadDeadline(Clock::now() - 1s);
  char buf[4];
  auto r = p.server->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout());
}

TEST(TcpConnTest, PeerCloseIsEof) {
  auto p = test::tcpPair();
  ASSERT_TRUE(p.client->write("bye\r\n"));
  p.client.reset();
  char buf[16];
  auto n = p.server->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "bye\r\n");
  auto r = p.server->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isEof());
  EXPECT_EQ(r.error().text(), "EOF");
}

// Makes the peer's close send a reset instead of an orderly end.
void resetOnClose(Conn& c) {
  linger lg{1, 0};
  ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
}

TEST(TcpConnTest, PeerResetOnRead) {
  auto p = test::tcpPair();
  resetOnClose(*p.client);
  p.client.reset();
  p.server->setReadDeadline(after(5s));
  char buf[16];
  auto r = p.server->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Reset)) << r.error().text();
  EXPECT_NE(r.error().text().find("connection reset by peer"), std::string::npos) << r.error().text();
}

TEST(TcpConnTest, WriteToResetPeerFailsWithResetKind) {
  auto p = test::tcpPair();
  resetOnClose(*p.client);
  p.client.reset();
  p.server->setWriteDeadline(after(5s));
  Status st;
  // The first write may still be accepted by the kernel; a later one fails.
  for (int i = 0; i < 50 && st; ++i) {
    st = p.server->write("+OK still there?\r\n");
    if (st) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Reset)) << st.error().text();
  const auto& t = st.error().text();
  EXPECT_TRUE(t.find("broken pipe") != std::string::npos || t.find("connection reset by peer") != std::string::npos)
      << t;
}

TEST(TcpConnTest, WriteToPeerThatNeverReadsTimesOut) {
  auto p = test::tcpPair();
  p.server->setWriteDeadline(after(300ms));
  std::string chunk(1 << 20, 'x');
  Status st;
  for (int i = 0; i < 256 && st; ++i) st = p.server->write(chunk);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isTimeout()) << st.error().text();
  EXPECT_EQ(st.error().text().rfind("write tcp ", 0), 0u);
}

TEST(TcpConnTest, CloseWakesABlockedReader) {
  auto p = test::tcpPair();
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return p.server->read(buf);
  });
  std::this_thread::sleep_for(50ms);
  p.server->close();
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Closed)) << r.error().text();
  EXPECT_NE(r.error().text().find("use of closed network connection"), std::string::npos);
  EXPECT_EQ(p.server->fd(), -1);
  auto w = p.server->write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(ErrorKind::Closed));
  // The peer sees the end of the stream.
  char buf[4];
  p.client->setReadDeadline(after(5s));
  auto e = p.client->read(buf);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().isEof());
}

TEST(TcpConnTest, KeepAliveAndAddresses) {
  auto p = test::tcpPair();
  ASSERT_TRUE(p.server->setKeepAlive(30s));
  int on = 0, idle = 0, intvl = 0;
  socklen_t len = sizeof on;
  ::getsockopt(p.server->fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  len = sizeof idle;
  ::getsockopt(p.server->fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  len = sizeof intvl;
  ::getsockopt(p.server->fd(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 30);
  EXPECT_EQ(intvl, 30);
  EXPECT_EQ(p.server->remoteAddr().rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(p.server->isTls());
  EXPECT_FALSE(p.server->tlsInfo());
}

TEST(TcpConnTest, ConcurrentReaderAndWriter) {
  auto p = test::tcpPair();
  constexpr int kLines = 2000;
  auto echo = std::async(std::launch::async, [&] {
    // The server echoes on one thread while the client writes on another.
    char buf[4096];
    std::size_t total = 0;
    while (total < kLines * 6u) {
      auto n = p.server->read(buf);
      if (!n) return false;
      if (!p.server->write(std::string_view(buf, *n))) return false;
      total += *n;
    }
    return true;
  });
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) {
      if (!p.client->write("line\r\n")) return false;
    }
    return true;
  });
  std::string got;
  char buf[4096];
  p.client->setReadDeadline(after(30s));
  while (got.size() < kLines * 6u) {
    auto n = p.client->read(buf);
    ASSERT_TRUE(n) << n.error().text();
    got.append(buf, *n);
  }
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(echo.get());
}

}  // namespace
}  // namespace pw::net
