/*
 * Builds real loopback TCP connections for tests, plus a fake connection driven by a script.
 * tcpPair listens on a kernel-chosen port, dials it and accepts, throwing on any failure; dialFrom
 * picks the local source address before connecting; readToEnd drains a connection into a string
 * that ends with a marker for how it stopped. ScriptedConn keeps its queue, written text and write
 * count under one mutex, so test and connection threads can share it.
 */
#include "support/net_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "net/addr.h"
#include "net/socket.h"
#include "net/tcp_conn.h"

namespace pw::test {

ConnPair tcpPair() {
  auto ln = net::listenTCP4("127.0.0.1:0");
  if (!ln) throw std::runtime_error(ln.error().text());
  auto client = net::dial(fmt::format("127.0.0.1:{}", (*ln)->port()), std::chrono::seconds(5));
  if (!client) throw std::runtime_error(client.error().text());
  // The dial completes against the listen backlog, so accepting on the same thread afterwards does
  // not block.
  auto server = (*ln)->accept();
  if (!server) throw std::runtime_error(server.error().text());
  return ConnPair{std::move(*client), std::move(*server)};
}

Result<net::ConnPtr> dialFrom(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("socket: {}", net::errnoText(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
      ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr) != 1) {
    ::close(fd);
    return failf("dial from {}: not an IPv4 address", from);
  }
  // Binding first fixes the source address the peer sees; errno is saved before close can change
  // it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    int err = errno;
    ::close(fd);
    return failf("dial from {}: {}", from, net::errnoText(err));
  }
  return net::newTcpConn(fd);
}

std::string readToEnd(net::Conn& conn, std::chrono::milliseconds wait) {
  std::string out;
  char buf[512];
  conn.setReadDeadline(net::after(wait));
  // With the 512-byte buffer, the cap ends a peer that never stops sending after at most about 5
  // MB.
  for (int i = 0; i < 10000; ++i) {
    auto n = conn.read(buf);
    if (n) {
      out.append(buf, *n);
      continue;
    }
    if (n.error().isEof()) return out + "<EOF>";
    if (n.error().is(ErrorKind::Reset)) return out + "<reset>";
    return out + "<" + n.error().text() + ">";
  }
  return out + "<too much data>";
}

void ScriptedConn::push(Step s) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(s));
}

std::string ScriptedConn::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

Result<std::size_t> ScriptedConn::read(std::span<char> buf) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("read tcp fake: use of closed network connection", ErrorKind::Closed);
  while (!script_.empty()) {
    auto& step = script_.front();
    // The error is copied before pop_front destroys it, and it is returned only once.
    if (auto* err = std::get_if<Error>(&step)) {
      Error e = *err;
      script_.pop_front();
      return fail(std::move(e));
    }
    auto& chunk = std::get<std::string>(step);
    // Empty chunks are skipped, so a zero-length read never reaches the caller.
    if (chunk.empty()) {
      script_.pop_front();
      continue;
    }
    std::size_t n = std::min(buf.size(), chunk.size());
    std::memcpy(buf.data(), chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) script_.pop_front();
    return n;
  }
  return fail("EOF", ErrorKind::Eof);
}

Status ScriptedConn::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("write tcp fake: use of closed network connection", ErrorKind::Closed);
  // Example: with failWritesAfter = 2, the first two writes succeed and every later one returns
  // writeError; failed writes are neither counted nor recorded.
  if (failWritesAfter >= 0 && writes_ >= failWritesAfter) return fail(writeError);
  ++writes_;
  written_.append(data);
  return {};
}

}  // namespace pw::test
