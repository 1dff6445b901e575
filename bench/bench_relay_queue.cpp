// What the outbound queue costs, through its public API, against a local
// SMTP receiver (tests/unit/smtp/test_receiver) on 127.0.0.1; recipients are
// at the address literal "[127.0.0.1]", so no DNS is involved:
//
//   enqueue      what queueing adds before the 250: the message and its
//                envelope written and flushed
//   latency      from enqueue() returning (the moment DATA would be answered
//                250: message and envelope durable) to the receiver having
//                accepted the message, one message at a time
//   throughput   8 threads enqueueing 50 messages each; messages per second
//                until the receiver has them all (the receiver serves one
//                connection at a time, as a single remote exchanger would)
//   1,000 wait   open() of a queue folder holding 1,000 waiting messages of
//                ~2 KiB: its time, and the resident memory it adds
//
// The files live in a fresh folder under $TMPDIR (else /tmp); the first line
// names its file system, since on tmpfs an fsync costs nothing. Prints a
// table; nothing is asserted.
#include <fmt/format.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "smtp/client/outbound_queue.h"
#include "unit/smtp/test_receiver.h"

namespace {

using namespace pw;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string message(int i) {
  std::string m = fmt::format("From: alice@a.local\r\nTo: bob@[127.0.0.1]\r\nSubject: bench {}\r\n\r\n", i);
  while (m.size() < 2048) m += "a line of body text to give the message its size\r\n";
  return m;
}

smtp::QueueSettings settings(const std::string& dir, int port) {
  smtp::QueueSettings s;
  s.dir = dir;
  s.relay.port = port;
  s.retryIntervals = {std::chrono::seconds(1)};
  return s;
}

bool waitFor(const test::TestReceiver& rx, std::size_t n, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (rx.messages().size() < n) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace

int main() {
  log::setOutput(log::Output::Filtered);  // errors only
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path root =
      std::filesystem::path(tmp ? tmp : "/tmp") / fmt::format("postwick-bench-queue-{}", ::getpid());
  std::filesystem::create_directories(root);
  struct statfs fsinfo {};
  ::statfs(root.c_str(), &fsinfo);
  fmt::print("queue folder {} (file system magic {:#x})\n", root.string(), static_cast<unsigned long>(fsinfo.f_type));

  auto rx = test::TestReceiver::start("127.0.0.1:0");
  if (!rx) {
    fmt::print("cannot start the receiver: {}\n", rx.error().text());
    return 1;
  }
  const int port = (*rx)->port();

  // Latency of one message.
  {
    smtp::OutboundQueue q(settings((root / "latency").string(), port), nullptr);
    (void)q.open();
    q.start();
    std::vector<double> lat, queueing;
    for (int i = 0; i < 50; ++i) {
      const std::size_t before = (*rx)->messages().size();
      const auto start = Clock::now();
      auto id = q.enqueue("alice@a.local", {"bob@[127.0.0.1]"}, message(i));
      const auto t0 = Clock::now();
      queueing.push_back(ms(t0 - start));
      if (!id || !waitFor(**rx, before + 1, std::chrono::seconds(30))) {
        fmt::print("latency: message {} not delivered\n", i);
        return 1;
      }
      lat.push_back(ms(Clock::now() - t0));
    }
    std::sort(lat.begin(), lat.end());
    std::sort(queueing.begin(), queueing.end());
    fmt::print("enqueue (durable, before 250)  median {:.2f} ms  p90 {:.2f} ms  max {:.2f} ms\n",
               queueing[queueing.size() / 2], queueing[queueing.size() * 9 / 10], queueing.back());
    fmt::print("latency 250 -> receiver 250   median {:.2f} ms  p90 {:.2f} ms  max {:.2f} ms  (50 messages)\n",
               lat[lat.size() / 2], lat[lat.size() * 9 / 10], lat.back());
    q.waitUntilEmpty(std::chrono::seconds(30));
  }

  // Throughput from 8 clients.
  {
    smtp::OutboundQueue q(settings((root / "throughput").string(), port), nullptr);
    (void)q.open();
    q.start();
    const std::size_t before = (*rx)->messages().size();
    constexpr int kClients = 8, kEach = 50;
    std::atomic<int> failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kEach; ++i) {
          if (!q.enqueue("alice@a.local", {"bob@[127.0.0.1]"}, message(c * kEach + i))) ++failed;
        }
      });
    }
    for (auto& t : clients) t.join();
    const auto queued = Clock::now();
    if (failed > 0 || !waitFor(**rx, before + kClients * kEach, std::chrono::seconds(120))) {
      fmt::print("throughput: not all delivered\n");
      return 1;
    }
    const double secs = ms(Clock::now() - t0) / 1000.0;
    fmt::print(
        "throughput 8 clients          {:.0f} messages/s relayed ({} messages in {:.2f} s; enqueued in {:.2f} s)\n",
        kClients * kEach / secs, kClients * kEach, secs, ms(queued - t0) / 1000.0);
    q.waitUntilEmpty(std::chrono::seconds(30));
  }

  // 1,000 messages waiting: written by a queue that never starts, then read.
  {
    const std::string dir = (root / "waiting").string();
    {
      smtp::OutboundQueue writer(settings(dir, 1), nullptr);
      (void)writer.open();
      for (int i = 0; i < 1000; ++i) (void)writer.enqueue("alice@a.local", {"bob@b.test", "carol@c.test"}, message(i));
    }
    const long before = residentKiB();
    smtp::OutboundQueue q(settings(dir, 1), nullptr);
    const auto t0 = Clock::now();
    auto n = q.open();
    const double openMs = ms(Clock::now() - t0);
    const long after = residentKiB();
    fmt::print("1,000 waiting: open()         {:.1f} ms for {} messages, resident memory +{} KiB\n", openMs, n ? *n : 0,
               after - before);
  }
  std::filesystem::remove_all(root);
  return 0;
}
