/*
 * Works out how many connections the server may hold: raiseDescriptorLimit lifts the soft
 * open-file limit as far as allowed, connectionBudget turns that count into a total, and
 * makeServiceLimiters chains each service's per-address limiter to one limiter of that total.
 */
#include "app/connection_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "net/addr.h"

namespace pw::app {

namespace {

constexpr uint64_t kMinReserve = 64;

// The most descriptors a process may have (fs.nr_open); 0 when unknown.
uint64_t systemDescriptorMaximum() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t n = 0;
  if (!(in >> n)) return 0;
  return n;
}

}  // namespace

Result<uint64_t> raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return failf("getrlimit: {}", net::errnoText(errno));
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) {
    const uint64_t most = systemDescriptorMaximum();
    if (most == 0) return static_cast<uint64_t>(lim.rlim_cur);
    want = static_cast<rlim_t>(most);
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    rlimit raised{want, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = want;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

std::size_t connectionBudget(uint64_t descriptors) {
  if (descriptors == 0) return 0;
  // For 1024 descriptors the reserve is max(64, 128) = 128 and the budget 896; for 100 the reserve
  // is 64, and since 100 is not above 128 the budget is 50.
  const uint64_t reserve = std::max(kMinReserve, descriptors / 8);
  // A tiny limit still lets half of it serve connections.
  const uint64_t budget = descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2;
  // A nonzero count never yields 0, which would mean no limit: 1 descriptor halves to 0 and is
  // raised to 1.
  return static_cast<std::size_t>(std::max<uint64_t>(budget, 1));
}

ServiceLimiters makeServiceLimiters(std::size_t perAddress, std::size_t total) {
  ServiceLimiters l;
  l.total = net::ConnectionLimiter::create("", {.total = total});
  l.smtp = net::ConnectionLimiter::create("SMTP", {.perAddress = perAddress}, l.total);
  l.pop3 = net::ConnectionLimiter::create("POP3", {.perAddress = perAddress}, l.total);
  l.imap = net::ConnectionLimiter::create("IMAP", {.perAddress = perAddress}, l.total);
  return l;
}

}  // namespace pw::app
