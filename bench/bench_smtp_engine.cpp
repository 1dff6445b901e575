// The SMTP engine's own cost: pipelined transactions (MAIL, RCPT, DATA with
// a dot-stuffed message) played over an in-memory connection against the
// fake backend, which only collects the message. No sockets, no store: what
// is measured is command handling, dot-unstuffing and the DATA reader.
// Figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "../tests/support/memory_conn.h"
#include "../tests/support/smtp_fake_backend.h"
#include "smtp/server/connection.h"

namespace {

using namespace pw;
using test::MemoryConn;

constexpr int kMessagesPerConnection = 100;
// A message of about `size` bytes in 76-byte lines, one in ten starting with
// a dot (so stuffed on the wire).
std::string wireMessage(std::size_t size) {
  std::string m = "Subject: bench\r\n\r\n";
  for (int i = 0; m.size() < size; ++i) {
    if (i % 10 == 0) m += "..";
    m += std::string(74, 'a' + i % 26) + "\r\n";
  }
  return m + ".\r\n";
}

void BM_SmtpTransactions(benchmark::State& state) {
  std::string message = wireMessage(static_cast<std::size_t>(state.range(0)));
  std::string dialogue = "EHLO bench\r\n";
  for (int i = 0; i < kMessagesPerConnection; ++i) {
    dialogue += "MAIL FROM:<a@example.com> BODY=8BITMIME\r\nRCPT TO:<b@example.com>\r\nDATA\r\n" + message;
  }
  dialogue += "QUIT\r\n";

  smtp::Settings settings;
  settings.maxMessageBytes = 1 << 20;
  for (auto _ : state) {
    test::FakeSmtpBackend backend;
    net::ConnPtr conn = std::make_unique<MemoryConn>(dialogue);
    smtp::Connection c(settings, backend, conn);
    auto st = c.serve();
    benchmark::DoNotOptimize(st);
    if (backend.delivered().size() != kMessagesPerConnection) state.SkipWithError("messages lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dialogue.size()));
  state.SetItemsProcessed(state.iterations() * kMessagesPerConnection);
}
BENCHMARK(BM_SmtpTransactions)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
