// The IMAP service syncing a 1,000-message mailbox over loopback: the real
// engine with the store's backend, as a mail client's first sync runs.
//
//   BM_SyncHeaders   UID FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE)
//   BM_SyncBodies    UID FETCH 1:* BODY.PEEK[]
//   ...Traced        the same with the plain listener's protocol trace on (to
//                    a sink that drops it), as the plain listener runs
//   BM_Reload        one reload of the mailbox file by the INBOX view
// Counters: messages/s (items_per_second), bytes/s of responses, and the
// server's CPU time per message (process CPU less the client thread's).
// The log is set as without -verbose: every line is formatted, few are shown.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "auth/user_table.h"
#include "base/log.h"
#include "cpu_time.h"
#include "imap/engine/listener.h"
#include "imap/service/imap_backend.h"
#include "imap/service/mailbox_view.h"
#include "net/buffered.h"
#include "net/socket.h"
#include "store/registry.h"
#include "support/temp_dir.h"

namespace {

using namespace pw;
using bench::processCpuSeconds;
using bench::threadCpuSeconds;

constexpr int kMessages = 1000;
constexpr char kUser[] = "bench@example.com";

class DropSink final : public imap::TraceSink {
 public:
  void write(std::string_view lines) override { benchmark::DoNotOptimize(lines.data()); }
};

// A data directory with one mailbox of kMessages plain-text messages of
// about 4 KiB, registered, and a user table with its user.
struct Fixture {
  Fixture() {
    log::setOutput(log::Output::Filtered);
    store::MailboxPtr mb = registry.getOrCreateMailbox(kUser);
    std::string body;
    while (body.size() < 4000) body += "The quick brown fox jumps over the lazy dog, again and again.\r\n";
    for (int i = 0; i < kMessages; ++i) {
      auto e = std::make_shared<store::Email>();
      e->From = "alice@example.org";
      e->To = std::vector<std::string>{kUser};
      e->Subject = "Message number " + std::to_string(i);
      e->setBody(body);
      e->Date = Time::fromCivil(2024, 1, 1 + i % 28, 12, i % 60, 0, 0, 3600);
      e->Size = static_cast<uint32_t>(body.size() + 600);
      e->ContentType = "text/plain";
      e->Read = i % 3 == 0;
      e->Flags = std::vector<std::string>{};
      mb->AddEmail(e);
    }
    (void)mb->saveToDisk(kUser);
  }
  test::TempDir tmp;
  store::Registry registry{(tmp.path() / "maildata").string()};
  std::shared_ptr<const auth::UserTable> users =
      std::make_shared<const auth::UserTable>(auth::UserTable::Domains{{"example.com", {{"bench", "secret"}}}});
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One logged-in, selected client connection to a fresh engine instance.
class Session {
 public:
  explicit Session(bool traced) {
    imap::ServerOptions options;
    options.trace = traced;
    options.traceSink = std::make_shared<DropSink>();
    auto backend = std::make_shared<imap::IMAPBackend>(fixture().users, &fixture().registry);
    server_ = std::make_unique<imap::Server>(backend, options);
    (void)server_->listen("127.0.0.1:0");
    thread_ = std::thread([this] { (void)server_->serve(); });
    auto c = net::dial("127.0.0.1:" + std::to_string(server_->port()), std::chrono::seconds(5));
    conn_ = std::move(*c);
    in_ = std::make_unique<net::BufferedReader>(conn_.get());
    (void)in_->readLine(1 << 20);
    run("a LOGIN bench@example.com secret");
    run("b SELECT INBOX");
  }
  ~Session() {
    run("z LOGOUT");
    conn_->close();
    server_->close();
    thread_.join();
  }

  // Sends a command and reads its responses; returns the bytes read and
  // counts the untagged FETCH lines.
  std::size_t run(const std::string& command, int* fetched = nullptr) {
    (void)conn_->write(command + "\r\n");
    const std::string tag = command.substr(0, command.find(' ') + 1);
    std::size_t bytes = 0;
    for (;;) {
      auto line = in_->readLine(1 << 20);
      if (!line) return bytes;
      bytes += line->size();
      if (fetched && line->starts_with("* ")) ++*fetched;
      if (line->starts_with(tag)) return bytes;
      // A literal at the end of the line: read it and the rest of the line.
      while (line->size() > 3 && (*line)[line->size() - 3] == '}') {
        const std::size_t open = line->rfind('{');
        const std::size_t n = std::stoul(line->substr(open + 1));
        auto data = in_->readExact(n);
        bytes += n;
        line = in_->readLine(1 << 20);
        if (!line) return bytes;
        bytes += line->size();
      }
    }
  }

 private:
  std::unique_ptr<imap::Server> server_;
  std::thread thread_;
  net::ConnPtr conn_;
  std::unique_ptr<net::BufferedReader> in_;
};

void runSync(benchmark::State& state, const char* command, bool traced) {
  fixture();
  Session session(traced);
  std::size_t bytes = 0;
  double serverCpu = 0;
  int messages = 0;
  for (auto _ : state) {
    const double p0 = processCpuSeconds();
    const double t0 = threadCpuSeconds();
    int fetched = 0;
    bytes += session.run(command, &fetched);
    serverCpu += (processCpuSeconds() - p0) - (threadCpuSeconds() - t0);
    if (fetched != kMessages) state.SkipWithError("not every message was answered");
    messages += fetched;
  }
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["server_cpu_us_per_msg"] = messages ? serverCpu * 1e6 / messages : 0;
}

void BM_SyncHeaders(benchmark::State& state) {
  runSync(state, "f UID FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE)", false);
}
void BM_SyncBodies(benchmark::State& state) { runSync(state, "f UID FETCH 1:* BODY.PEEK[]", false); }
void BM_SyncHeadersTraced(benchmark::State& state) {
  runSync(state, "f UID FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE)", true);
}
void BM_SyncBodiesTraced(benchmark::State& state) { runSync(state, "f UID FETCH 1:* BODY.PEEK[]", true); }

void BM_Reload(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    imap::IMAPMailbox view(kUser, &fixture().registry);
    if (!view.loadUserEmails()) state.SkipWithError("reload failed");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

BENCHMARK(BM_SyncHeaders)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncBodies)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncHeadersTraced)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncBodiesTraced)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
