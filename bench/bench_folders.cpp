// Folders: what MOVE, APPEND and LIST cost through the IMAP service's
// backend over a real store under /tmp (the engine's part is small next to
// the disk's).
//
//   BM_Move/1000    UID MOVE 1:* of 1,000 messages (4 KiB, kept whole) from
//                   INBOX to Archive: the copies' records in Archive's
//                   journal (one flush), their raw files hard-linked, then
//                   their removal from INBOX (one flush). Counters: the bytes
//                   this process wrote to files (/proc/self/io wchar) for
//                   the whole MOVE, and per message.
//   BM_Append/1000  APPEND of 1,000 messages of 20 KB to Sent, one after
//                   another as a client sends them: each durable before its
//                   reply (its raw file and journal record flushed).
//                   Counter: messages per second.
//   BM_List/200     LIST "" "*" with 200 folders: the backend's list and
//                   each folder's line, the folders already loaded.
// Figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/log.h"
#include "imap/service/imap_backend.h"
#include "imap/service/mailbox_view.h"
#include "store/registry.h"
#include "support/temp_dir.h"

namespace {

using namespace pw;

constexpr char kUser[] = "bench@example.com";

std::string rawMessage(int i, std::size_t bytes) {
  std::string m = "From: \"Alice\" <alice@example.org>\r\nTo: bench@example.com\r\nSubject: Message " +
                  std::to_string(i) +
                  "\r\nDate: Mon, 02 Jan 2006 15:04:05 -0700\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  while (m.size() + 64 < bytes) m += "The quick brown fox jumps over the lazy dog, again and again.\r\n";
  return m;
}

// Bytes this process has written through write calls so far.
uint64_t bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

void BM_Move(benchmark::State& state) {
  log::setOutput(log::Output::Filtered);
  const int n = static_cast<int>(state.range(0));
  uint64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir tmp;
    store::Registry reg((tmp.path() / "maildata").string());
    store::MailboxPtr inbox = reg.getOrCreateMailbox(kUser);
    std::vector<std::string> raws;
    std::vector<store::Mailbox::NewMessage> batch;
    raws.reserve(n);
    for (int i = 0; i < n; ++i) raws.push_back(rawMessage(i, 4096));
    for (int i = 0; i < n; ++i) {
      auto e = std::make_shared<store::Email>();
      e->Subject = "Message " + std::to_string(i);
      e->setBody("body");
      e->Size = static_cast<uint32_t>(raws[i].size());
      e->ContentType = "text/plain";
      batch.push_back({e, raws[i], {}});
    }
    if (!inbox->addMessages(kUser, batch)) state.SkipWithError("setup failed");
    (void)inbox->saveToDisk(kUser);
    (void)reg.listFolders(kUser);
    imap::IMAPMailbox view(kUser, &reg);
    const uint64_t before = bytesWritten();
    state.ResumeTiming();
    auto moved = view.MoveMessages(true, imap::SeqSet({{1, imap::SeqSet::kStar}}), "Archive");
    state.PauseTiming();
    written += bytesWritten() - before;
    if (!moved || moved->to.size() != static_cast<std::size_t>(n)) state.SkipWithError("move failed");
    reg.shutdown();
    state.ResumeTiming();
  }
  state.counters["bytes_written"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
  state.counters["bytes_per_message"] =
      benchmark::Counter(static_cast<double>(written) / n, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Move)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Append(benchmark::State& state) {
  log::setOutput(log::Output::Filtered);
  const int n = static_cast<int>(state.range(0));
  std::vector<imap::LiteralData> messages;
  for (int i = 0; i < n; ++i) messages.emplace_back(rawMessage(i, 20000));
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir tmp;
    store::Registry reg((tmp.path() / "maildata").string());
    (void)reg.getOrCreateMailbox(kUser);
    (void)reg.listFolders(kUser);
    imap::IMAPMailbox sent(kUser, &reg, "Sent", {});
    state.ResumeTiming();
    for (const auto& m : messages) {
      if (!sent.CreateMessage({"\\Seen"}, std::nullopt, m)) state.SkipWithError("append failed");
    }
    state.PauseTiming();
    reg.shutdown();
    state.ResumeTiming();
  }
  state.counters["messages_per_second"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Append)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_List(benchmark::State& state) {
  log::setOutput(log::Output::Filtered);
  test::TempDir tmp;
  store::Registry reg((tmp.path() / "maildata").string());
  (void)reg.getOrCreateMailbox(kUser);
  for (int i = 0; i < state.range(0) - 5; ++i) {
    if (!reg.createFolder(kUser, "Projects/Folder " + std::to_string(i))) state.SkipWithError("create failed");
  }
  imap::IMAPUser user(kUser, &reg);
  for (auto _ : state) {
    auto list = user.ListMailboxes(false);
    if (!list) state.SkipWithError("list failed");
    std::size_t bytes = 0;
    for (const auto& mb : *list) bytes += mb->Info().name.size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_List)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
