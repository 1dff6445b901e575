// What keeping every message whole on disk costs.
//
//   BM_Delivery/<bytes>/<raw>  one local delivery as the SMTP intake makes it,
//                              single-threaded: with raw=1 the raw file is
//                              written and flushed before the (durable)
//                              journal record, with raw=0 the raw file of an
//                              earlier copy is linked, as for the later
//                              recipients of one delivery. The mailbox grows
//                              from 100 to 400 messages (fixed iterations, so
//                              both variants write the same).
//   BM_FullSync/<items>/<raw>  the INBOX view's FETCH 1:* of a 1,000-message
//                              mailbox (4 KiB messages with a small attachment)
//                              through the backend, records dropped: items 0 =
//                              (UID FLAGS RFC822.SIZE ENVELOPE), 1 = BODY.PEEK[],
//                              2 = BODYSTRUCTURE, 3 = (UID FLAGS RFC822.SIZE
//                              BODY.PEEK[HEADER]); raw=1 serves the raw files,
//                              raw=0 the same records rebuilt (no raw files).
// Files live under /tmp: what an fsync costs there is part of the figures.
// Figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/uuid.h"
#include "imap/protocol/parser.h"
#include "imap/service/mailbox_view.h"
#include "store/raw_files.h"
#include "store/registry.h"
#include "support/temp_dir.h"

namespace {

using namespace pw;

constexpr char kUser[] = "bench@example.com";
constexpr int kSyncMessages = 1000;

std::string rawMessage(std::size_t bytes) {
  std::string m =
      "From: \"Alice\" <alice@example.org>\r\nTo: bench@example.com\r\nSubject: A report\r\n"
      "Date: Mon, 02 Jan 2006 15:04:05 -0700\r\nMessage-ID: <x@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  while (m.size() + 300 < bytes) m += "The quick brown fox jumps over the lazy dog, again and again.\r\n";
  m += "--b\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; "
       "filename=\"r.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9U\r\n"
       "--b--\r\n";
  return m;
}

store::EmailPtr record(int i, const std::string& raw) {
  auto e = std::make_shared<store::Email>();
  e->ID = newUUIDv4();
  e->From = "alice@example.org";
  e->To = std::vector<std::string>{kUser};
  e->Subject = "Message number " + std::to_string(i);
  e->setBody(raw.substr(raw.size() / 2));
  e->Date = Time::fromCivil(2024, 1, 1 + i % 28, 12, i % 60, 0, 0, 3600);
  e->Size = static_cast<uint32_t>(raw.size());
  e->ContentType = "multipart/mixed";
  e->Flags = std::vector<std::string>{};
  return e;
}

void BM_Delivery(benchmark::State& state) {
  log::setOutput(log::Output::Filtered);
  const std::string raw = rawMessage(static_cast<std::size_t>(state.range(0)));
  const bool withRaw = state.range(1) != 0;
  test::TempDir tmp;
  store::Mailbox mb((tmp.path() / "maildata").string());
  for (int i = 0; i < 100; ++i) mb.AddEmail(record(i, raw));
  (void)mb.saveToDisk(kUser);
  std::string shared;  // the first delivery's raw file, linked when !withRaw
  if (!withRaw && !mb.deliver(kUser, record(0, raw), raw, shared)) state.SkipWithError("delivery failed");
  int n = 0;
  for (auto _ : state) {
    std::string rawFile = withRaw ? std::string() : shared;
    if (!mb.deliver(kUser, record(n++, raw), raw, rawFile)) state.SkipWithError("delivery failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Delivery)->ArgsProduct({{4096, 65536}, {0, 1}})->Iterations(300)->Unit(benchmark::kMicrosecond);

class DropSink final : public imap::MessageSink {
 public:
  bool put(imap::MessageRecord) override { return true; }
};

struct SyncFixture {
  explicit SyncFixture(bool withRaw) : registry((tmp.path() / "maildata").string()) {
    auto mb = registry.getOrCreateMailbox(kUser);
    const std::string raw = rawMessage(4096);
    for (int i = 0; i < kSyncMessages; ++i) {
      auto e = record(i, raw);
      if (withRaw) {
        std::filesystem::create_directories(store::rawDir(registry.dataDir(), kUser));
        auto path = store::rawPath(registry.dataDir(), kUser, e->ID);
        (void)store::writeRawFile(path, raw);
        e->setRawFile(path);
      }
      mb->AddEmail(e);
    }
    (void)mb->saveToDisk(kUser);
  }
  test::TempDir tmp;
  store::Registry registry;
};

std::vector<imap::FetchItem> items(int which) {
  const char* text[] = {"(UID FLAGS RFC822.SIZE ENVELOPE)", "BODY.PEEK[]", "BODYSTRUCTURE",
                        "(UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])"};
  imap::Parser p(imap::Parser::afterLogin());
  p.feed(std::string("a UID FETCH 1:* ") + text[which] + "\r\n");
  (void)p.next();
  return std::get<imap::FetchArgs>(p.command().args).items;
}

void BM_FullSync(benchmark::State& state) {
  log::setOutput(log::Output::Filtered);
  const bool withRaw = state.range(1) != 0;
  static SyncFixture raw(true), rebuilt(false);
  SyncFixture& f = withRaw ? raw : rebuilt;
  imap::IMAPMailbox view(kUser, &f.registry);
  const auto list = items(static_cast<int>(state.range(0)));
  const auto all = *imap::SeqSet::parse("1:*");
  for (auto _ : state) {
    DropSink sink;
    if (!view.ListMessages(true, all, list, sink)) state.SkipWithError("fetch failed");
  }
  state.SetItemsProcessed(state.iterations() * kSyncMessages);
}
BENCHMARK(BM_FullSync)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
