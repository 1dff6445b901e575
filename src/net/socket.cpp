// Listeners and dialling. Trusts: nothing from the peer; bounds: each dial by
// its time-out, each accept wait by close().
#include "net/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "net/addr.h"
#include "net/tcp_conn.h"

namespace pw::net {
namespace {

// Largest queue of not yet accepted connections the system headers name, passed to listen().
constexpr int kBacklog = SOMAXCONN;
// After the system runs out of descriptors or memory, accept waits before
// reporting, so that a caller's accept loop cannot spin on the failure.
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(5);
// The backoff doubles with each consecutive resource failure, starting at 5 ms and stopping at 1
// s: 5, 10, 20, …, 640, then 1000 ms.
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

// Pairs the listening socket with an eventfd; close() writes the eventfd so that a thread polling
// inside accept() wakes and sees closed_.
class TcpListener final : public Listener {
 public:
  TcpListener(int fd, int wakeFd, std::string network)
      : fd_(fd), wakeFd_(wakeFd), network_(std::move(network)), addr_(localAddrText(fd)) {}
  ~TcpListener() override {
    ::close(fd_);
    ::close(wakeFd_);
  }

  // Transient errors retry at once, an empty queue waits, and resource exhaustion waits out the
  // backoff before it is reported. Any other error is reported, but after close() every path ends
  // in the Closed error.
  Result<ConnPtr> accept() override {
    for (;;) {
      if (closed_.load()) return opFail("use of closed network connection", ErrorKind::Closed);
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        // A successful accept ends the run of failures, so the next failure starts again at 5 ms.
        backoff_ = std::chrono::milliseconds(0);
        return newTcpConn(c);
      }
      int err = errno;
      switch (err) {
        case EINTR:
        case ECONNABORTED:  // the peer gave up while queued: not our failure
        case EPROTO: continue;
        // No deadline: the wait ends on a new connection or on close(), and the loop then
        // re-checks closed_.
        case EAGAIN: waitReadable(kNoDeadline); continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          backoff_ = std::clamp(backoff_ * 2, std::chrono::milliseconds(kAcceptBackoffMin),
                                std::chrono::milliseconds(kAcceptBackoffMax));
          // wakeOnly polls only the eventfd, because the listening socket still has connections
          // queued and would end the wait at once; only close() cuts the backoff short.
          waitReadable(Clock::now() + backoff_, /*wakeOnly=*/true);
          if (closed_.load()) continue;
          return opFail(errnoText(err), ErrorKind::Other);
        default:
          // Errors that follow shutdown() in close() come out as the Closed error on the next
          // pass, which serve() takes as the end of its loop.
          if (closed_.load()) continue;
          return opFail(errnoText(err), ErrorKind::Other);
      }
    }
  }

  void close() override {
    // Only the first call shuts down and signals; later calls return at once.
    if (closed_.exchange(true)) return;
    // Stop listening now (frees the port for a new bind); the descriptor
    // itself lives until the destructor, so it is never reused under a poll.
    ::shutdown(fd_, SHUT_RDWR);
    // The eventfd counter is never read back, so it stays readable and every later waitReadable()
    // returns at once.
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }

  std::string addr() const override { return addr_; }
  int port() const override {
    auto pos = addr_.rfind(':');
    // Takes the digits after the last colon, so a host part that itself holds colons still yields
    // the port; with no colon the port is 0.
    return pos == std::string::npos ? 0 : std::atoi(addr_.c_str() + pos + 1);
  }

 private:
  // Waits for a connection (or, with wakeOnly, only for close()) until d.
  void waitReadable(Deadline d, bool wakeOnly = false) {
    pollfd p[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    int timeoutMs = -1;
    if (d != kNoDeadline) {
      // Rounded up so that poll does not wake just before the deadline; a deadline already past
      // becomes 0, which returns at once. The poll's result is ignored because every caller
      // re-checks its state afterwards.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(d - Clock::now()).count();
      timeoutMs = static_cast<int>(std::max<long long>(left, 0));
    }
    ::poll(p, wakeOnly ? 1 : 2, timeoutMs);
  }

  Unexpected opFail(std::string_view what, ErrorKind kind) const {
    // Prefixes each accept error with the network and the listening address.
    return fail(fmt::format("accept {} {}: {}", network_, addr_, what), kind);
  }

  const int fd_;
  const int wakeFd_;
  const std::string network_;
  const std::string addr_;
  std::atomic<bool> closed_{false};
  std::chrono::milliseconds backoff_{0};
};

struct AddrInfoDeleter {
  // Lets a unique_ptr free a getaddrinfo result on every return path.
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Checks a port text: decimal 0..65535, empty (0), or a service name.
Result<std::string> checkPort(const std::string& port) {
  // An empty port becomes "0", which lets bind pick any free port. Digit strings are parsed and
  // printed again, so "0025" becomes "25" and "70000" is refused.
  if (port.empty()) return std::string("0");
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (digits(port)) {
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars reports overflow for a very long digit string; that is refused like any value
    // above 65535.
    if (ec != std::errc() || end != port.data() + port.size() || v > 65535) {
      return failf("address {}: invalid port", port);
    }
    return std::to_string(v);
  }
  // A signed number such as "-1" is refused here instead of being passed on as a service name.
  if ((port[0] == '-' || port[0] == '+') && digits(std::string_view(port).substr(1))) {
    return failf("address {}: invalid port", port);
  }
  return port;  // a service name
}

Result<AddrInfoPtr> resolve(const std::string& host, const std::string& port, int family, bool passive) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE, an empty host resolves to the wildcard address for binding; without it, an
  // empty host resolves to loopback.
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // Common codes get short texts, and EAI_SYSTEM takes its cause from errno. An unknown service
    // is blamed on the port; everything else is blamed on the host.
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                      : rc == EAI_SERVICE                  ? "unknown port"
                      : rc == EAI_SYSTEM                   ? errnoText(errno)
                                                           : std::string(::gai_strerror(rc));
    if (rc == EAI_SERVICE) return failf("address {}: {}", port, why);
    return failf("lookup {}: {}", host, why);
  }
  return AddrInfoPtr(res);
}

Result<ListenerPtr> bindAndListen(const std::string& network, const sockaddr* sa, socklen_t len, bool dualStack) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("socket: {}", errnoText(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? &zero : &one, sizeof one);
  }
  // Each failure after socket() closes fd before returning.
  if (::bind(fd, sa, len) != 0) {
    int err = errno;
    ::close(fd);
    return failf("bind: {}", errnoText(err));
  }
  if (::listen(fd, kBacklog) != 0) {
    int err = errno;
    ::close(fd);
    return failf("listen: {}", errnoText(err));
  }
  // Non-blocking eventfd that close() signals to wake waiting accept() calls.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return failf("eventfd: {}", errnoText(err));
  }
  return ListenerPtr(std::make_unique<TcpListener>(fd, wake, network));
}

Result<ListenerPtr> listenOn(const std::string& network, const std::string& addr, int family) {
  // Gives every error one prefix, e.g. "listen tcp4 :2525: bind: address already in use".
  auto wrap = [&](const Error& e) { return fail(e.wrap(fmt::format("listen {} {}: ", network, addr))); };
  auto hp = splitHostPort(addr);
  if (!hp) return wrap(hp.error());
  auto port = checkPort(hp->port);
  if (!port) return wrap(port.error());
  auto ai = resolve(hp->host, *port, family, /*passive=*/true);
  if (!ai) return wrap(ai.error());
  // Only the first resolved address is bound, with dualStack off, so the socket listens on that
  // one address.
  auto ln = bindAndListen(network, (*ai)->ai_addr, (*ai)->ai_addrlen, false);
  if (!ln) return wrap(ln.error());
  return ln;
}

}  // namespace

Result<ListenerPtr> listenTCP4(const std::string& addr) { return listenOn("tcp4", addr, AF_INET); }

Result<ListenerPtr> listenTCP(const std::string& addr) {
  auto hp = splitHostPort(addr);
  // A wildcard host gets one IPv6 socket that also accepts IPv4. A malformed address falls through
  // to listenOn, which reports the split error.
  if (hp && (hp->host.empty() || hp->host == "0.0.0.0" || hp->host == "::")) {
    auto port = checkPort(hp->port);
    if (!port) return fail(port.error().wrap(fmt::format("listen tcp {}: ", addr)));
    auto ai = resolve("", *port, AF_INET6, /*passive=*/true);
    if (ai) {
      auto ln = bindAndListen("tcp", (*ai)->ai_addr, (*ai)->ai_addrlen, /*dualStack=*/true);
      if (ln) return ln;
      // If an IPv6 socket can be made, the system has IPv6 and the bind failure is real (e.g. port
      // in use), so it is returned instead of retried on IPv4.
      int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (probe >= 0) {
        ::close(probe);
        return fail(ln.error().wrap(fmt::format("listen tcp {}: ", addr)));
      }
    }
    // No IPv6 on this system: every IPv4 address.
    return listenOn("tcp", joinHostPort("", *port), AF_INET);
  }
  // Any other host is bound as it resolves, IPv4 or IPv6.
  return listenOn("tcp", addr, AF_UNSPEC);
}

namespace {

// Connects one address before `deadline`; a failure's text has no prefix.
Result<ConnPtr> connectOne(const addrinfo* ai, Deadline deadline) {
  // The socket is non-blocking from the start, so connect returns at once and only the wait below,
  // bounded by deadline, can take time.
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("socket: {}", errnoText(errno));
  auto failClose = [fd](std::string text, ErrorKind kind = ErrorKind::Other) {
    ::close(fd);
    return fail(std::move(text), kind);
  };
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  // EINPROGRESS (or EINTR) means the connection is still being made; any other error fails at
  // once.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    return failClose("connect: " + errnoText(errno));
  }
  // rc 0 means the socket is already connected, with nothing to wait for.
  if (rc != 0) {
    switch (waitFd(fd, POLLOUT, deadline)) {
      case WaitResult::Timeout: return failClose("i/o timeout", ErrorKind::Timeout);
      case WaitResult::Failed: return failClose("connect: " + errnoText(errno));
      case WaitResult::Ready: break;
    }
    // Writability only says the attempt has finished; SO_ERROR says whether it succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) {
      return failClose("connect: " + errnoText(soErr), soErr == ECONNRESET ? ErrorKind::Reset : ErrorKind::Other);
    }
  }
  return newTcpConn(fd);
}

}  // namespace

Result<ConnPtr> dial(const std::string& addr, std::chrono::milliseconds timeout) {
  // One deadline covers every address; the resolver call below is not bounded by it but uses up
  // its time.
  const Deadline deadline = Clock::now() + timeout;
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error().wrap("dial tcp: "));
  auto port = checkPort(hp->port);
  if (!port) return fail(port.error().wrap("dial tcp: "));
  auto ai = resolve(hp->host, *port, AF_UNSPEC, /*passive=*/false);
  if (!ai) return fail(ai.error().wrap("dial tcp: "));

  std::size_t left = 0;
  for (const addrinfo* p = ai->get(); p != nullptr; p = p->ai_next) ++left;
  std::optional<Error> first;
  for (const addrinfo* p = ai->get(); p != nullptr; p = p->ai_next, --left) {
    // Share the time that is left among the remaining addresses, but give
    // each at least 2 s while there is that much.
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) break;
    // Example: 9 s left and 3 addresses give 3 s each. 3 s left and 4 addresses give 0.75 s,
    // raised to 2 s. 1 s left gives all of it to this address.
    auto share = remaining / static_cast<long>(left);
    auto floor = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(2));
    if (share < floor) share = std::min(remaining, floor);
    auto c = connectOne(p, Clock::now() + share);
    if (c) return c;
    // Only the first failure is kept, named with its address; later failures are dropped.
    if (!first) {
      first = c.error().wrap(fmt::format("dial tcp {}: ", sockaddrText(p->ai_addr, p->ai_addrlen)));
    }
  }
  if (first) return fail(*first);
  // Reached when no address was tried, e.g. a zero timeout or a lookup that used up the time.
  return fail(fmt::format("dial tcp {}: i/o timeout", addr), ErrorKind::Timeout);
}

}  // namespace pw::net
