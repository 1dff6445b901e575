// Plain TCP connections over loopback: deadlines, end of stream, resets,
// close from another thread, and the error texts callers classify on.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A file in memory (memfd) holding `content`, its position moved away from
// the start.
int memoryFile(std::string_view content) {
  int fd = ::memfd_create("conn-test", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (std::size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 7, SEEK_SET);
  return fd;
}

// A file goes out whole between its head and its tail, from its start
// whatever its position, also when it is larger than the socket buffers
// (the writer waits for the reader); a file shorter than promised fails
// after what it holds, and a peer that reads nothing makes it time out.
TEST(TcpConnTest, WriteWithFileSendsHeadFileAndTail) {
  auto p = test::tcpPair();
  std::string content;
  for (int i = 0; content.size() < (8u << 20); ++i) content += "line " + std::to_string(i) + " of the file\r\n";
  const int fd = memoryFile(content);
  ASSERT_GE(fd, 0);
  const std::string want = "+OK head\r\n" + content + ".\r\n";
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    char buf[65536];
    p.client->setReadDeadline(after(30s));
    while (got.size() < want.size()) {
      auto n = p.client->read(buf);
      if (!n) break;
      got.append(buf, *n);
      // A slow reader: the socket buffers fill and the writer waits.
      if (got.size() < (1u << 20)) std::this_thread::sleep_for(1ms);
    }
    return got;
  });
  p.server->setWriteDeadline(after(30s));
  auto sent = p.server->writeWithFile("+OK head\r\n", fd, content.size(), ".\r\n");
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(*sent);
  EXPECT_TRUE(reader.get() == want);

  const int small = memoryFile("twelve bytes");
  ASSERT_GE(small, 0);
  auto shorter = p.server->writeWithFile("", small, 13, ".\r\n");
  ASSERT_FALSE(shorter);
  EXPECT_NE(shorter.error().text().find("file shorter than expected"), std::string::npos) << shorter.error().text();
  char buf[16];
  p.client->setReadDeadline(after(5s));
  auto n = p.client->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "twelve bytes");

  // Nobody reads: the deadline ends the wait. (A hole reads as zeros.)
  const int big = ::memfd_create("conn-test", MFD_CLOEXEC);
  ASSERT_EQ(::ftruncate(big, 256 << 20), 0);
  p.server->setWriteDeadline(after(300ms));
  auto stuck = p.server->writeWithFile("", big, 256 << 20, "");
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().isTimeout()) << stuck.error().text();
  for (int f : {fd, small, big}) ::close(f);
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
