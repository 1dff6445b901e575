/*
 * Non-blocking TCP connections whose reads and writes first try the system call and, on EAGAIN,
 * poll the socket until that direction's deadline. Deadlines and the closed flag are atomics, so
 * another thread may set a deadline or call close() while a read or write waits. close() only
 * shuts the socket down, which ends those polls, and the destructor closes the descriptor.
 * waitForInputOr lets a handler wait for either client input or a second descriptor that signals a
 * change.
 */
#include "net/tcp_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <span>

#include "net/addr.h"

namespace pw::net {

namespace {

// Polls until a descriptor is ready or the deadline passes, retrying on EINTR; Failed leaves errno
// as poll set it.
WaitResult waitFds(std::span<pollfd> fds, Deadline deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return WaitResult::Timeout;
      // Round up, so that we never wake before the deadline and spin.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // Capped at INT_MAX so a far deadline cannot overflow poll's int timeout; such a poll just
      // wakes and checks again.
      timeoutMs = static_cast<int>(std::min<long long>(ms, INT_MAX));
    }
    int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs);
    if (n > 0) return WaitResult::Ready;
    // A 0 return is a poll timeout; Timeout is returned only once the deadline has really passed.
    if (n == 0) continue;  // loop re-checks the deadline
    if (errno != EINTR) return WaitResult::Failed;
  }
}

}  // namespace

WaitResult waitFd(int fd, short events, Deadline deadline) {
  pollfd p{fd, events, 0};
  return waitFds(std::span<pollfd>(&p, 1), deadline);
}

InputWait waitForInputOr(Conn& conn, int wakeFd, Deadline deadline) {
  // Input already buffered inside conn would never show on the socket, so it is reported without
  // polling.
  if (conn.hasBufferedInput()) return InputWait::Input;
  const int fd = conn.fd();
  if (fd < 0) return InputWait::Input;  // closed: the read says so
  std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wakeFd, POLLIN, 0}};
  switch (waitFds(fds, deadline)) {
    case WaitResult::Timeout: return InputWait::Timeout;
    // Reported as input so that the caller's next read meets and reports the error.
    case WaitResult::Failed: return InputWait::Input;  // the read reports the trouble
    case WaitResult::Ready: break;
  }
  // The client first: what it sent is answered before the change is looked at.
  if (fds[0].revents != 0) return InputWait::Input;
  return InputWait::Woken;
}

namespace {

// TCP_CORK for as long as it lives: writes wait for full segments.
class Cork {
 public:
  // Corks on construction and uncorks on destruction, so every return path of the code using it
  // flushes the held-back bytes.
  explicit Cork(int fd) : fd_(fd) { set(1); }
  ~Cork() { set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void set(int on) const { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int fd_;
};

class TcpConn final : public Conn {
 public:
  // Forces O_NONBLOCK however the descriptor was made, because read and write rely on EAGAIN to
  // wait with a deadline; TCP_NODELAY sends small writes at once.
  explicit TcpConn(int fd) : fd_(fd), local_(localAddrText(fd)), remote_(peerAddrText(fd)) {
    int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpConn() override { ::close(fd_); }

  Result<std::size_t> read(std::span<char> buf) override {
    for (;;) {
      if (closed_.load()) return opFail("read", "use of closed network connection", ErrorKind::Closed);
      if (passed(readDeadline_)) return opFail("read", "i/o timeout", ErrorKind::Timeout);
      // An empty buffer returns 0 without calling recv, whose 0 would read as end of stream.
      if (buf.empty()) return std::size_t{0};
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        // After close(), shutdown makes recv return 0; the next pass then reports Closed instead
        // of EOF.
        if (closed_.load()) continue;
        return fail("EOF", ErrorKind::Eof);
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (auto st = wait("read", POLLIN, readDeadline_); !st) return fail(std::move(st).error());
        continue;
      }
      return errnoFail("read", err);
    }
  }

  Status write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return opFail("write", "use of closed network connection", ErrorKind::Closed);
      if (passed(writeDeadline_)) return opFail("write", "i/o timeout", ErrorKind::Timeout);
      // MSG_NOSIGNAL turns a write to a vanished peer into EPIPE instead of a SIGPIPE. A partial
      // send loops on the rest.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (auto st = wait("write", POLLOUT, writeDeadline_); !st) return st;
        continue;
      }
      return errnoFail("write", err);
    }
    return {};
  }

  Result<bool> writeWithFile(std::string_view head, int fileFd, uint64_t length, std::string_view tail) override {
    // Corked, the three parts leave in full segments (a small message in
    // one); uncorking sends what is left.
    Cork cork(fd_);
    if (auto st = write(head); !st) return fail(std::move(st).error());
    off_t offset = 0;
    while (static_cast<uint64_t>(offset) < length) {
      if (closed_.load()) return opFail("write", "use of closed network connection", ErrorKind::Closed);
      if (passed(writeDeadline_)) return opFail("write", "i/o timeout", ErrorKind::Timeout);
      // sendfile advances offset itself; each call asks for at most 1 << 30 bytes, so a larger
      // length takes several calls.
      const auto chunk = static_cast<std::size_t>(std::min<uint64_t>(length - static_cast<uint64_t>(offset), 1 << 30));
      ssize_t n = ::sendfile(fd_, fileFd, &offset, chunk);
      if (n > 0) continue;
      // A 0 return means the file ended before length bytes were sent.
      if (n == 0) return opFail("write", "file shorter than expected", ErrorKind::Other);
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (auto st = wait("write", POLLOUT, writeDeadline_); !st) return fail(std::move(st).error());
        continue;
      }
      return errnoFail("write", err);
    }
    if (auto st = write(tail); !st) return fail(std::move(st).error());
    // The Cork destructor runs after the tail is written and sends whatever is still held back.
    return true;
  }

  // Stored as the clock's raw count so that another thread can set it atomically; a wait already
  // under way only sees the change after that wait returns.
  void setReadDeadline(Deadline d) override { readDeadline_.store(d.time_since_epoch().count()); }
  void setWriteDeadline(Deadline d) override { writeDeadline_.store(d.time_since_epoch().count()); }

  Status setKeepAlive(std::chrono::seconds period) override {
    int on = 1;
    // Idle time and probe interval both take the period, clamped to 1–32767 s: 0 becomes 1, and a
    // day becomes 32767.
    int secs = static_cast<int>(std::clamp<long long>(period.count(), 1, 32767));
    if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
        ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
      return fail(fmt::format("setsockopt: {}", errnoText(errno)));
    }
    return {};
  }

  void close() override {
    if (closed_.exchange(true)) return;
    // Wakes every thread blocked in poll() on this socket; the descriptor
    // stays valid (and unreused) until the destructor.
    ::shutdown(fd_, SHUT_RDWR);
  }

  std::string remoteAddr() const override { return remote_; }
  bool isTls() const override { return false; }
  // Returns -1 after close(), so waitForInputOr returns at once and the read reports Closed.
  int fd() const override { return closed_.load() ? -1 : fd_; }

 private:
  static bool passed(const std::atomic<Clock::rep>& d) {
    auto rep = d.load();
    // kNoDeadline's count means no limit; any other count has passed once the clock reaches it.
    return rep != kNoDeadline.time_since_epoch().count() && Clock::now().time_since_epoch().count() >= rep;
  }

  Status wait(const char* op, short events, const std::atomic<Clock::rep>& d) {
    // The raw count turns back into a time point; kNoDeadline's count gives kNoDeadline, so the
    // poll has no timeout.
    auto deadline = Deadline(Clock::duration(d.load()));
    switch (waitFd(fd_, events, deadline)) {
      case WaitResult::Ready: return {};
      case WaitResult::Timeout: return opFail(op, "i/o timeout", ErrorKind::Timeout);
      case WaitResult::Failed: break;
    }
    return errnoFail(op, errno);
  }

  Unexpected opFail(const char* op, std::string_view what, ErrorKind kind) const {
    return fail(fmt::format("{} tcp {}->{}: {}", op, local_, remote_, what), kind);
  }

  Unexpected errnoFail(const char* op, int err) const {
    // Errors caused by shutdown() in close() come out as Closed, not as the raw errno.
    if (closed_.load()) return opFail(op, "use of closed network connection", ErrorKind::Closed);
    ErrorKind kind = ErrorKind::Other;
    // ECONNRESET and EPIPE both mean the peer is gone and are reported as Reset.
    if (err == ECONNRESET || err == EPIPE) kind = ErrorKind::Reset;
    return opFail(op, errnoText(err), kind);
  }

  const int fd_;
  const std::string local_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> readDeadline_{kNoDeadline.time_since_epoch().count()};
  std::atomic<Clock::rep> writeDeadline_{kNoDeadline.time_since_epoch().count()};
};

}  // namespace

// The TcpConn owns fd from here on and closes it in its destructor.
ConnPtr newTcpConn(int fd) { return std::make_unique<TcpConn>(fd); }

}  // namespace pw::net
