// The IMAP engine's FETCH path with the fake backend: parsing, the hand-off
// to the writer thread, response formatting and the socket.
//
//   BM_FetchBodiesInMemory   FETCH 1:* BODY.PEEK[] of 1,000 messages of 4 KiB,
//                            output to an in-memory connection (engine cost only)
//   BM_FetchBodiesLoopback   the same over a loopback TCP connection
//   BM_FetchHeadersLoopback  FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE)
//   BM_FetchBodiesTraced     BODY.PEEK[] with the protocol trace on (to a sink
//                            that drops it)
//   BM_ParseFetchCommand     the parser alone
// Counters: messages/s (items_per_second) and bytes/s of responses.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "../tests/support/imap_fake_backend.h"
#include "imap/engine/listener.h"
#include "imap/protocol/parser.h"
#include "net/socket.h"

namespace {

using namespace pw;

// Builds a fake store of 1,000 messages and times the IMAP server's FETCH path against it in three
// ways. ScriptConn plays a whole scripted session through serveConn in memory. LoopbackClient
// starts a real listener on its own thread, logs in and selects INBOX once, and fetchLoop then
// repeats one FETCH over that connection. The parser benchmark feeds one command again and again.
// Each FETCH benchmark counts 1,000 items per iteration and the response bytes it saw.
constexpr int kMessages = 1000;
constexpr std::size_t kMessageSize = 4096;

// Every third message (i % 3 == 0) is delivered with \Seen. Body lines of 41 bytes are added while
// at least 40 bytes remain. The resize then pads with 'x' or cuts the last line to 4094 bytes, and
// the final CRLF makes every message exactly 4096 bytes.
std::shared_ptr<imap::testing::FakeStore> makeStore() {
  auto store = std::make_shared<imap::testing::FakeStore>();
  for (int i = 0; i < kMessages; ++i) {
    std::string msg = "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: Message " +
                      std::to_string(i) + "\r\nDate: Tue, 14 Nov 2023 22:13:20 +0100\r\n\r\n";
    while (msg.size() + 40 < kMessageSize) msg += "The quick brown fox jumps over the dog.\r\n";
    msg.resize(kMessageSize - 2, 'x');
    msg += "\r\n";
    store->deliver("INBOX", msg, i % 3 == 0 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{});
  }
  return store;
}

// Reads commands from a fixed script and counts what the engine writes.
class ScriptConn final : public net::Conn {
 public:
  ScriptConn(std::string input, std::size_t* written) : input_(std::move(input)), written_(written) {}
  // Hands out the script in pieces no larger than the caller's buffer, and reports an Eof error
  // once the whole script has been read.
  Result<std::size_t> read(std::span<char> buf) override {
    if (pos_ >= input_.size()) return fail("EOF", ErrorKind::Eof);
    const std::size_t n = std::min(buf.size(), input_.size() - pos_);
    std::copy_n(input_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Only counts the bytes. The counter belongs to the caller and must outlive the connection.
  Status write(std::string_view data) override {
    *written_ += data.size();
    return {};
  }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  Status setKeepAlive(std::chrono::seconds) override { return {}; }
  void close() override {}
  std::string remoteAddr() const override { return "127.0.0.1:1"; }
  bool isTls() const override { return false; }
  int fd() const override { return -1; }

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::size_t* written_;
};

class DropSink final : public imap::TraceSink {
 public:
  void write(std::string_view lines) override { benchmark::DoNotOptimize(lines.data()); }
};

void BM_FetchBodiesInMemory(benchmark::State& state) {
  auto store = makeStore();
  imap::Server server(std::make_shared<imap::testing::FakeBackend>(store), {});
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each iteration plays a fresh session through serveConn on this thread. `bytes` keeps growing
    // across iterations, so the reported bytes are the total for the run.
    server.serveConn(std::make_unique<ScriptConn>(
        "a LOGIN alice secret\r\nb SELECT INBOX\r\nc FETCH 1:* BODY.PEEK[]\r\nd LOGOUT\r\n", &bytes));
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FetchBodiesInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// A logged-in, selected client over loopback TCP.
class LoopbackClient {
 public:
  explicit LoopbackClient(imap::ServerOptions options) {
    auto store = makeStore();
    server_ = std::make_unique<imap::Server>(std::make_shared<imap::testing::FakeBackend>(store), std::move(options));
    // Port 0 lets the system choose a free port, which port() reports after listen. The
    // constructor has no way to report an error, so any failure aborts.
    if (!server_->listen("127.0.0.1:0")) std::abort();
    // serve() runs on its own thread until the destructor calls close().
    thread_ = std::thread([this] { (void)server_->serve(); });
    auto c = net::dial("127.0.0.1:" + std::to_string(server_->port()), std::chrono::seconds(5));
    if (!c) std::abort();
    conn_ = std::move(*c);
    conn_->setDeadline(net::kNoDeadline);
    // The greeting must be read before LOGIN is sent, so it isn't mistaken for a reply.
    readUntil("IMAP4rev1 ready\r\n");
    command("a LOGIN alice secret\r\n", "a OK ");
    command("b SELECT INBOX\r\n", "b OK ");
  }
  // LOGOUT is read to completion before the server is closed and its thread is joined.
  ~LoopbackClient() {
    command("z LOGOUT\r\n", "z OK LOGOUT completed\r\n");
    server_->close();
    thread_.join();
  }

  // Sends a command and reads until `end` closes the response; returns bytes read.
  std::size_t command(const std::string& line, const std::string& end) {
    if (!conn_->write(line)) std::abort();
    return readUntil(end);
  }

 private:
  // Returns every byte read, the closing line included. `tail` keeps only the last 4096 bytes
  // after each check. This bounds memory but still finds a terminator that is split across two
  // reads.
  std::size_t readUntil(const std::string& end) {
    std::size_t total = 0;
    std::string tail;
    char buf[64 * 1024];
    while (true) {
      auto n = conn_->read(std::span<char>(buf, sizeof buf));
      if (!n) std::abort();
      total += *n;
      tail.append(buf, *n);
      if (tail.find(end) != std::string::npos) return total;
      if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
    }
  }

  std::unique_ptr<imap::Server> server_;
  std::thread thread_;
  net::ConnPtr conn_;
};

void fetchLoop(benchmark::State& state, imap::ServerOptions options, const std::string& items) {
  LoopbackClient client(std::move(options));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // All iterations share the one selected connection. The tag "f" ties each FETCH to the
    // completion line that ends it.
    bytes += client.command("f FETCH 1:* " + items + "\r\n", "f OK FETCH completed\r\n");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_FetchBodiesLoopback(benchmark::State& state) { fetchLoop(state, {}, "BODY.PEEK[]"); }
BENCHMARK(BM_FetchBodiesLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchHeadersLoopback(benchmark::State& state) { fetchLoop(state, {}, "(UID FLAGS RFC822.SIZE ENVELOPE)"); }
BENCHMARK(BM_FetchHeadersLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchBodiesTraced(benchmark::State& state) {
  imap::ServerOptions options;
  // With the trace on and a sink that drops its lines, the formatting cost of the trace is
  // measured without any output I/O.
  options.trace = true;
  options.traceSink = std::make_shared<DropSink>();
  fetchLoop(state, std::move(options), "BODY.PEEK[]");
}
BENCHMARK(BM_FetchBodiesTraced)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseFetchCommand(benchmark::State& state) {
  const std::string cmd =
      "a123 UID FETCH 1:4000,4002,4005:* (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (From To Cc Bcc "
      "Subject Date Message-ID Priority X-Priority References Newsgroups In-Reply-To Content-Type "
      "Reply-To)])\r\n";
  // The parser starts in the logged-in state. Each iteration feeds the same command and takes one
  // event. DoNotOptimize on the event kind and the tag keeps the parse from being optimized away.
  imap::Parser parser(imap::Parser::afterLogin());
  for (auto _ : state) {
    parser.feed(cmd);
    auto e = parser.next();
    benchmark::DoNotOptimize(e.kind);
    benchmark::DoNotOptimize(parser.command().tag.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Parsed bytes are the iteration count times the command's length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cmd.size()));
}
BENCHMARK(BM_ParseFetchCommand);

}  // namespace

BENCHMARK_MAIN();
