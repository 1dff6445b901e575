// IMAP STORE through the store's backend, as a client marks a selection:
// UID STORE 1:1000 on a 10,000-message mailbox, every change written to the
// mailbox's journal before it returns (no network, no engine).
//
//   BM_StoreSeen     +FLAGS (\Seen), then -FLAGS (\Seen): the read mark
//   BM_StoreKeyword  +FLAGS ($label1 \Flagged), then -FLAGS: the flag list
// Each iteration is one STORE of 1,000 messages; items/s counts messages.
// The log is set as without -verbose: every line is formatted, few are shown.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "imap/service/mailbox_view.h"
#include "store/registry.h"
#include "support/temp_dir.h"

namespace {

using namespace pw;

constexpr int kMessages = 10000;
constexpr uint32_t kChanged = 1000;
constexpr char kUser[] = "bench@example.com";

struct Fixture {
  Fixture() {
    log::setOutput(log::Output::Filtered);
    store::MailboxPtr mb = registry.getOrCreateMailbox(kUser);
    for (int i = 0; i < kMessages; ++i) {
      auto e = std::make_shared<store::Email>();
      e->From = "alice@example.org";
      e->To = std::vector<std::string>{kUser};
      e->Subject = "Message number " + std::to_string(i);
      e->setBody("A short body.\r\n");
      e->Date = Time::fromCivil(2024, 1, 1 + i % 28, 12, i % 60, 0, 0, 3600);
      e->Size = 700;
      e->ContentType = "text/plain";
      e->Flags = std::vector<std::string>{};
      mb->AddEmail(e);
    }
    (void)mb->saveToDisk(kUser);
  }
  test::TempDir tmp;
  store::Registry registry{(tmp.path() / "maildata").string()};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void runStore(benchmark::State& state, const std::vector<std::string>& flags) {
  fixture();
  imap::IMAPMailbox view(kUser, &fixture().registry);
  const imap::SeqSet set({{1, kChanged}});
  bool add = true;
  for (auto _ : state) {
    if (!view.UpdateMessagesFlags(true, set, add ? imap::FlagOp::Add : imap::FlagOp::Remove, flags)) {
      state.SkipWithError("STORE failed");
    }
    add = !add;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChanged);
}

void BM_StoreSeen(benchmark::State& state) { runStore(state, {"\\Seen"}); }
void BM_StoreKeyword(benchmark::State& state) { runStore(state, {"$label1", "\\Flagged"}); }

BENCHMARK(BM_StoreSeen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreKeyword)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
