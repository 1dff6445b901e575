/*
 * Resolves MX records and host addresses with c-ares, each look-up on a channel of its own that
 * lives only for the call. A query is started with a callback that fills a query struct on the
 * caller's stack. Channel::run then polls the channel's sockets until that callback sets done or
 * the overall deadline passes. The caller reads status and results from the struct afterwards, and
 * lookupError turns c-ares codes into "lookup <name>: ..." errors. orderMX turns MX records into a
 * list of hosts to try.
 */
#include "smtp/client/mx.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "net/conn.h"

namespace pw::smtp {

namespace {

using net::Clock;

// Per try; c-ares doubles it on each round over the servers. The overall
// deadline of DnsSettings::timeout cuts everything short.
constexpr int kTryTimeoutMs = 3000;
// Used with kTryTimeoutMs in Channel::open.
constexpr int kTries = 3;

// call_once makes ares_library_init run once per process; the status is static, so every later
// call reports the same failure.
Status initLibrary() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) return failf("c-ares: {}", ares_strerror(status));
  return {};
}

// Lowers only the first letter, so a library message fits the lower-case style of the other
// errors.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = toLowerAscii(s[0]);
  return s;
}

// noData is the text for ARES_ENODATA: lookupMXRecords passes "no MX records", lookupHost "no such
// host". Only the time-out case carries ErrorKind::Timeout.
Error lookupError(const std::string& name, int status, const char* noData) {
  switch (status) {
    case ARES_ENOTFOUND: return Error(fmt::format("lookup {}: no such host", name));
    case ARES_ENODATA: return Error(fmt::format("lookup {}: {}", name, noData));
    case ARES_ETIMEOUT: return Error(fmt::format("lookup {}: i/o timeout", name), ErrorKind::Timeout);
    case ARES_ECONNREFUSED: return Error(fmt::format("lookup {}: connection refused", name));
    case ARES_ESERVFAIL: return Error(fmt::format("lookup {}: server misbehaving", name));
    default: return Error(fmt::format("lookup {}: {}", name, lowerFirst(ares_strerror(status))));
  }
}

// One c-ares channel, destroyed with the object (pending callbacks run then,
// with ARES_EDESTRUCTION).
class Channel {
 public:
  // Not copyable: two copies would both call ares_destroy on one channel.
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // The pending callbacks that run here still write to the query struct, so that struct must
  // outlive the channel.
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }

  Status open(const DnsSettings& dns) {
    if (auto s = initLibrary(); !s) return s;
    ares_options opts{};
    opts.timeout = kTryTimeoutMs;
    opts.tries = kTries;
    // The flags tell c-ares which fields of opts to read; the rest keep their defaults.
    int rc = ares_init_options(&ch_, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc != ARES_SUCCESS) {
      // Cleared so the destructor does not destroy a channel that was never set up.
      ch_ = nullptr;
      return failf("c-ares: {}", lowerFirst(ares_strerror(rc)));
    }
    if (!dns.servers.empty()) {
      rc = ares_set_servers_ports_csv(ch_, dns.servers.c_str());
      // The channel already exists here; the destructor frees it.
      if (rc != ARES_SUCCESS) return failf("invalid DNS servers {:?}: {}", dns.servers, lowerFirst(ares_strerror(rc)));
    }
    return {};
  }

  ares_channel get() const { return ch_; }

  // Drives the channel until *done or the deadline. Returns false when the
  // deadline passed (the queries are cancelled then).
  bool run(const bool& done, Clock::time_point deadline) {
    // done is a reference to the query's flag, which the callback sets from inside ares_process_fd
    // below.
    while (!done) {
      const auto now = Clock::now();
      if (now >= deadline) {
        ares_cancel(ch_);
        return false;
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      // The bit mask marks which of the returned sockets want reading or writing; only those go
      // into the poll array.
      const int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      nfds_t n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events != 0) fds[n++] = pollfd{socks[i], events, 0};
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      // The deadline as a cap for ares_timeout: 2.5 s left gives {2, 500000}.
      timeval maxtv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      timeval tv{};
      const timeval* wait = ares_timeout(ch_, &maxtv, &tv);
      // Microseconds are rounded up so a short wait does not become a zero-length poll: {0, 1500}
      // gives 2 ms.
      const int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
      const int rc = ::poll(fds, n, ms);
      // A poll failure other than EINTR ends the look-up as if the deadline had passed.
      if (rc < 0 && errno != EINTR) {
        ares_cancel(ch_);
        return false;
      }
      // On a poll time-out or EINTR, calling with no sockets lets c-ares expire tries and resend.
      if (rc <= 0) {
        ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        continue;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        // Errors and hang-ups count as readable, so c-ares reads the socket and sees the failure.
        const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (fds[i].revents & POLLOUT) != 0;
        ares_process_fd(ch_, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
    return true;
  }

 private:
  ares_channel ch_ = nullptr;
};

struct MXQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<MXRecord> records;
};

// done is set before parsing, so run stops even when the answer cannot be parsed. The parse status
// then replaces the query status.
void onMX(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<MXQuery*>(arg);
  q->done = true;
  q->status = status;
  if (status != ARES_SUCCESS) return;
  ares_mx_reply* mx = nullptr;
  q->status = ares_parse_mx_reply(abuf, alen, &mx);
  for (ares_mx_reply* p = mx; p != nullptr; p = p->next) {
    // A record without a host name is kept with an empty host.
    q->records.push_back(MXRecord{p->host != nullptr ? p->host : "", p->priority});
  }
  if (mx != nullptr) ares_free_data(mx);
  // A well-formed answer with no records is reported as ENODATA, that is "no MX records".
  if (q->status == ARES_SUCCESS && q->records.empty()) q->status = ARES_ENODATA;
}

struct HostQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

// Only IPv4 and IPv6 nodes are kept. Duplicates are dropped, and each address stays at its first
// position.
void onHost(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* q = static_cast<HostQuery*>(arg);
  q->done = true;
  q->status = status;
  if (res == nullptr) return;
  for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (n->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
    } else if (n->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr;
    }
    if (src == nullptr || ::inet_ntop(n->ai_family, src, buf, sizeof buf) == nullptr) continue;
    std::string text(buf);
    if (std::find(q->addrs.begin(), q->addrs.end(), text) == q->addrs.end()) q->addrs.push_back(std::move(text));
  }
  ares_freeaddrinfo(res);
  // Resolved but without a usable address counts as "no such host".
  if (q->status == ARES_SUCCESS && q->addrs.empty()) q->status = ARES_ENOTFOUND;
}

std::mt19937& threadRng() {
  // On the heap: a generator (5 KB) in static thread storage would be set up
  // in every thread of the process, each connection's included.
  thread_local std::unique_ptr<std::mt19937> rng;
  // Created on first use in each thread and seeded once from std::random_device.
  if (!rng) rng = std::make_unique<std::mt19937>(std::random_device{}());
  return *rng;
}

}  // namespace

// A stable sort, then a shuffle of each run of equal preference. Preferences 10 a, 20 b, 10 c give
// a and c in random order, then b.
std::vector<std::string> orderMX(std::vector<MXRecord> records, std::mt19937& rng) {
  std::stable_sort(records.begin(), records.end(),
                   [](const MXRecord& a, const MXRecord& b) { return a.preference < b.preference; });
  for (auto first = records.begin(); first != records.end();) {
    auto last =
        std::find_if(first, records.end(), [&](const MXRecord& r) { return r.preference != first->preference; });
    std::shuffle(first, last, rng);
    first = last;
  }
  std::vector<std::string> hosts;
  hosts.reserve(records.size());
  for (auto& r : records) hosts.push_back(std::move(r.host));
  return hosts;
}

Result<std::vector<MXRecord>> lookupMXRecords(const std::string& domain, const DnsSettings& dns) {
  // An empty name fails as "no such host" without sending a query.
  if (domain.empty()) return fail(lookupError(domain, ARES_ENOTFOUND, ""));
  const auto deadline = Clock::now() + dns.timeout;
  MXQuery q;
  Channel ch;  // after q: destroyed first, while q still lives
  if (auto s = ch.open(dns); !s) return fail(std::move(s).error());
  ares_query(ch.get(), domain.c_str(), ns_c_in, ns_t_mx, onMX, &q);
  // When the deadline passes, the result is always a time-out, whatever c-ares would have
  // reported.
  if (!ch.run(q.done, deadline)) return fail(lookupError(domain, ARES_ETIMEOUT, ""));
  if (q.status != ARES_SUCCESS) return fail(lookupError(domain, q.status, "no MX records"));
  return std::move(q.records);
}

Result<std::vector<std::string>> lookupMX(const std::string& domain, const DnsSettings& dns) {
  auto records = lookupMXRecords(domain, dns);
  if (!records) return fail(std::move(records).error());
  return orderMX(std::move(*records), threadRng());
}

Result<std::vector<std::string>> lookupHost(const std::string& host, const DnsSettings& dns) {
  if (host.empty()) return fail(lookupError(host, ARES_ENOTFOUND, ""));
  const auto deadline = Clock::now() + dns.timeout;
  HostQuery q;
  Channel ch;
  if (auto s = ch.open(dns); !s) return fail(std::move(s).error());
  ares_addrinfo_hints hints{};
  // Asks for both address families in one query; SOCK_STREAM keeps one node per address and socket
  // type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(ch.get(), host.c_str(), nullptr, &hints, onHost, &q);
  if (!ch.run(q.done, deadline)) return fail(lookupError(host, ARES_ETIMEOUT, ""));
  if (q.status != ARES_SUCCESS) return fail(lookupError(host, q.status, "no such host"));
  return std::move(q.addrs);
}

}  // namespace pw::smtp
