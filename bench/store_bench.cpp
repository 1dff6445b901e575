// Mail store throughput: decoding and encoding a large mailbox file, and
// concurrent deliveries into one mailbox (each durable before it returns).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "store/mailbox.h"
#include "store/mailbox_json.h"

namespace {

using pw::store::Email;
using pw::store::EmailList;

// A ~5 KiB body of mail-like text: CRLF lines, quotes, a little non-ASCII.
std::string body(int n) {
  std::string b;
  int line = 0;
  while (b.size() < 5 * 1024) {
    b += fmt::format("Line {} of message {}: the quick brown fox jumps over the \"lazy\" dog; ", line++, n);
    if (line % 7 == 0) b += "Grüße aus Köln – 你好. ";
    b += "\r\n";
  }
  return b;
}

std::shared_ptr<Email> message(int n) {
  auto e = std::make_shared<Email>();
  e->ID = fmt::format("{:08x}-0000-4000-8000-{:012x}", n, n);
  e->UID = static_cast<uint32_t>(n + 1);
  e->From = "sender@example.com";
  e->To = std::vector<std::string>{"user@example.com"};
  e->Subject = fmt::format("Report number {} <weekly> & more", n);
  e->setBody(body(n));
  e->Date = pw::Time::fromCivil(2024, 5, 6, 7, 8, 9, 0, 8 * 3600);
  e->Size = static_cast<uint32_t>(e->bodySize() + 800);
  e->ContentType = "text/plain";
  e->Attachments = std::vector<pw::store::EmailAttachment>{};
  e->Flags = std::vector<std::string>{};
  e->MessageID = fmt::format("<{}@postwick.local>", e->ID);
  e->Read = n % 3 == 0;
  return e;
}

EmailList mailbox(int count) {
  EmailList list;
  for (int i = 0; i < count; ++i) list.push_back(message(i));
  return list;
}

std::string encoded(const EmailList& list) {
  auto out = pw::store::encodeMailbox(list, false, 10001);
  return out ? std::move(*out) : std::string();
}

// A file of the 10,000 messages in a temporary folder, removed at the end.
struct TempFile {
  std::string dir = (std::filesystem::temp_directory_path() / "postwick-bench-XXXXXX").string();
  std::string path;
  explicit TempFile(const std::string& bytes) {
    if (::mkdtemp(dir.data()) == nullptr) return;
    path = dir + "/user@example.com.mailbox.json";
    (void)pw::fs::writeFileAtomic(path, bytes);
  }
  ~TempFile() { std::filesystem::remove_all(dir); }
};

// Decoding a file held in memory (a journal's records): bodies are read
// into the records.
void BM_Decode10k(benchmark::State& state) {
  EmailList list = mailbox(10000);
  std::string file = encoded(list);
  for (auto _ : state) {
    auto mb = pw::store::decodeMailbox(file);
    if (!mb || mb->emails.size() != 10000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(mb);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}
BENCHMARK(BM_Decode10k)->Unit(benchmark::kMillisecond);

// Loading a mailbox file (from the page cache): read as a stream, bodies
// left in the file.
void BM_LoadFile10k(benchmark::State& state) {
  const std::string bytes = encoded(mailbox(10000));
  TempFile tmp(bytes);
  for (auto _ : state) {
    auto file = pw::fs::ReadOnlyFile::open(tmp.path);
    if (!file) {
      state.SkipWithError("open failed");
      break;
    }
    uint64_t read = 0;
    auto mb = pw::store::decodeMailboxFile(std::shared_ptr<const pw::fs::ReadOnlyFile>(std::move(*file)), read);
    if (!mb || mb->emails.size() != 10000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(mb);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_LoadFile10k)->Unit(benchmark::kMillisecond);

// What a fold does after a load: marks written afresh, each body copied from
// the file it was loaded from; the pieces go (standing in for the write into
// the page cache) into a buffer that is reused, as the page cache is.
void BM_FoldLoaded10k(benchmark::State& state) {
  const std::string bytes = encoded(mailbox(10000));
  TempFile tmp(bytes);
  auto file = pw::fs::ReadOnlyFile::open(tmp.path);
  uint64_t read = 0;
  auto mb = file ? pw::store::decodeMailboxFile(std::shared_ptr<const pw::fs::ReadOnlyFile>(std::move(*file)), read)
                 : pw::Result<pw::store::DecodedMailbox>(pw::fail("open failed"));
  if (!mb) {
    state.SkipWithError("load failed");
    return;
  }
  std::vector<pw::store::SnapshotEntry> entries;
  std::vector<pw::store::PlacedBody> placed;
  std::string out;
  for (auto _ : state) {
    entries.clear();
    for (const auto& e : mb->emails) {
      entries.push_back({e, pw::store::MessageMarks{e->UID, e->Read, e->Deleted, e->Flags}});
    }
    out.clear();
    auto written = pw::store::writeMailbox(
        [&](std::span<const std::string_view> parts) -> pw::Status {
          for (auto p : parts) out.append(p);
          return {};
        },
        entries, false, 10001,
        [](const Email& e, std::string& buf, std::optional<uint64_t>& textBytes) {
          return e.appendBodyLiteral(buf, textBytes);
        },
        placed);
    if (!written) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  if (out != bytes) state.SkipWithError("bytes differ");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_FoldLoaded10k)->Unit(benchmark::kMillisecond);

// Encoding records whose bodies are in memory (new deliveries) into a new string.
void BM_EncodeFresh10k(benchmark::State& state) {
  EmailList list = mailbox(10000);
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = encoded(list);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_EncodeFresh10k)->Unit(benchmark::kMillisecond);

// `threads` deliverers each deliver messages into one mailbox that holds
// 1,000 messages at the start; every delivery is durable before it returns
// (its raw file and its journal record, whose flushes concurrent deliveries
// share).
void BM_ConcurrentDeliveries(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPerThread = 25;
  constexpr char kUser[] = "user@example.com";
  std::string tmpl = (std::filesystem::temp_directory_path() / "postwick-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = tmpl + "/maildata";
  std::atomic<uint64_t> syncs{0};
  pw::fs::setWriteFaultHook([&](pw::fs::WriteStep step, const std::string&) {
    if (step == pw::fs::WriteStep::AppendSync) ++syncs;
    return 0;
  });
  uint64_t deliveries = 0, journalSyncs = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    auto mb = std::make_shared<pw::store::Mailbox>(dir, kUser);
    for (int i = 0; i < 1000; ++i) mb->AddEmail(message(i));
    (void)mb->saveToDisk(kUser);
    const uint64_t bytesBefore = mb->journalBytes();
    const uint64_t syncsBefore = syncs.load();
    state.ResumeTiming();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto e = message(100000 + t * kPerThread + i);
          e->ID.clear();
          e->UID = 0;
          e->MessageID.clear();
          std::string rawFile;
          (void)mb->deliver(kUser, e, e->body(), rawFile);
        }
      });
    }
    for (auto& th : pool) th.join();
    deliveries += static_cast<uint64_t>(threads * kPerThread);
    journalSyncs += syncs.load() - syncsBefore;
    bytes += mb->journalBytes() - bytesBefore;
  }
  pw::fs::setWriteFaultHook(nullptr);
  std::filesystem::remove_all(tmpl);
  state.counters["deliveries_per_s"] = benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kIsRate);
  state.counters["journal_bytes_per_delivery"] = static_cast<double>(bytes) / static_cast<double>(deliveries);
  state.counters["journal_syncs_per_delivery"] = static_cast<double>(journalSyncs) / static_cast<double>(deliveries);
}
BENCHMARK(BM_ConcurrentDeliveries)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  pw::log::setOutput(pw::log::Output::Filtered);  // only errors and warnings
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
