// What a login costs: the CPU of one successful login against a yescrypt
// hash (and, for comparison, against a clear-text password), and the memory
// the failed-login throttle holds when 100,000 distinct addresses guess.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <string>

#include "auth/login_throttle.h"
#include "auth/password.h"
#include "auth/user_table.h"

namespace {

using namespace pw;

void BM_LoginYescrypt(benchmark::State& state) {
  auto hash = auth::hashPassword("correct horse battery");
  if (!hash) {
    state.SkipWithError(hash.error().text().c_str());
    return;
  }
  const auth::UserTable users(auth::UserTable::Domains{{"example.com", {{"alice", *hash}}}});
  for (auto _ : state) benchmark::DoNotOptimize(users.checkAddress("alice@example.com", "correct horse battery"));
}
BENCHMARK(BM_LoginYescrypt)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_LoginClearText(benchmark::State& state) {
  const auth::UserTable users(auth::UserTable::Domains{{"example.com", {{"alice", "correct horse battery"}}}});
  for (auto _ : state) benchmark::DoNotOptimize(users.checkAddress("alice@example.com", "correct horse battery"));
}
BENCHMARK(BM_LoginClearText)->Unit(benchmark::kMicrosecond);

std::size_t heapInUse() { return mallinfo2().uordblks; }

// One failure from each of `addresses` distinct IPv4 addresses (half of them
// IPv6 /64s); reports the heap the throttle holds afterwards.
void BM_ThrottleMemory(benchmark::State& state) {
  const auto addresses = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> peers;
  peers.reserve(addresses);
  for (std::size_t i = 0; i < addresses; ++i) {
    peers.push_back(i % 2 == 0 ? fmt::format("10.{}.{}.{}:4000", (i >> 16) & 255, (i >> 8) & 255, i & 255)
                               : fmt::format("[2001:db8:{:x}:{:x}::1]:4000", (i >> 16) & 0xffff, i & 0xffff));
  }
  std::size_t held = 0;
  for (auto _ : state) {
    const std::size_t before = heapInUse();
    auto throttle = std::make_unique<auth::LoginThrottle>(
        auth::ThrottleLimits{}, auth::ThrottleHooks{.now = {}, .sleep = [](std::chrono::milliseconds) {}});
    for (const auto& peer : peers) throttle->attempt(peer, [] { return false; });
    held = heapInUse() - before;
    benchmark::DoNotOptimize(throttle->tracked());
  }
  state.counters["addresses"] = static_cast<double>(addresses);
  state.counters["heap_bytes"] = static_cast<double>(held);
  state.counters["bytes_per_address"] = static_cast<double>(held) / static_cast<double>(addresses);
}
BENCHMARK(BM_ThrottleMemory)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
