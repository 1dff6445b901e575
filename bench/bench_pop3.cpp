// Download of a 1,000-message mailbox over loopback: LIST, UIDL and RETR of
// every message, one command at a time, as a mail client does it. Three in
// four messages are of 4 KiB, one in four of 64 KiB (about 19 KB on
// average); one in ten has lines that begin with a dot. Reports messages per
// second and the server's CPU time per message (process CPU minus the client
// thread's). Figures are printed, never asserted.
//
//   source:0  messages delivered into raw files (how the server keeps mail)
//   source:1  raw bytes held in memory by the record
//   source:2  messages read back from the mailbox file (rebuilt from the fields)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "auth/user_table.h"
#include "base/log.h"
#include "cpu_time.h"
#include "net/buffered.h"
#include "net/socket.h"
#include "pop3/pop3_server.h"
#include "store/registry.h"

namespace {

using namespace pw;
using bench::processCpuSeconds;
using bench::threadCpuSeconds;

constexpr int kMessages = 1000;
const std::string kUser = "bench@example.com";
const std::string kPassword = "bench-pw";

enum class Source { RawFile = 0, RawBytes = 1, Rebuilt = 2 };

// Message i: CRLF lines, of 64 KiB when i % 4 == 3 and else of 4 KiB; every
// twentieth line starts with a dot when i % 10 == 9.
std::string makeRaw(int i) {
  const std::size_t size = i % 4 == 3 ? 64 * 1024 : 4 * 1024;
  std::string m = fmt::format(
      "From: sender@remote.test\r\nTo: {}\r\nSubject: message {}\r\n"
      "Content-Type: text/plain\r\n\r\n",
      kUser, i);
  for (int line = 0; m.size() < size - 80; ++line) {
    fmt::format_to(std::back_inserter(m), "{}line {} of the body text, long enough to look like prose in a mail\r\n",
                   i % 10 == 9 && line % 20 == 19 ? "." : "", line);
  }
  return m;
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<store::Registry> registry;
  std::shared_ptr<pop3::POP3Server> server;
  net::ListenerPtr listener;
  std::thread acceptor;
  int port = 0;

  explicit Fixture(Source source) {
    char tmpl[] = "/tmp/pw-bench-pop3-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    registry = std::make_unique<store::Registry>((dir / "maildata").string());
    auto mb = registry->getOrCreateMailbox(kUser);
    for (int i = 0; i < kMessages; ++i) {
      auto e = std::make_shared<store::Email>();
      std::string raw = makeRaw(i);
      e->From = "sender@remote.test";
      e->To = std::vector<std::string>{kUser};
      e->Subject = "message " + std::to_string(i);
      e->setBody(raw.substr(raw.find("\r\n\r\n") + 4));
      e->Date = Time::now();
      e->ContentType = "text/plain";
      e->Size = static_cast<uint32_t>(raw.size());
      e->Flags = std::vector<std::string>{};
      if (source == Source::RawFile) {
        std::string rawFile;
        if (!mb->deliver(kUser, e, raw, rawFile)) throw std::runtime_error("deliver");
        continue;
      }
      if (source == Source::RawBytes) e->setRawData(std::make_shared<const std::string>(std::move(raw)));
      mb->AddEmail(e);
    }
    if (!mb->saveToDisk(kUser)) throw std::runtime_error("save");
    pop3::POP3Settings settings;
    settings.users =
        std::make_shared<const auth::UserTable>(auth::UserTable::Domains{{"example.com", {{"bench", kPassword}}}});
    server = pop3::NewPOP3Server(":0", settings, registry.get());
    auto ln = net::listenTCP4("127.0.0.1:0");
    if (!ln) throw std::runtime_error(ln.error().text());
    listener = std::move(*ln);
    port = listener->port();
    acceptor = std::thread([this] { (void)server->servePlain(*listener); });
  }
  ~Fixture() {
    listener->close();
    acceptor.join();
    server->waitForIdle(std::chrono::seconds(10));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

class Client {
 public:
  explicit Client(int port) {
    auto c = net::dial("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
    if (!c) throw std::runtime_error(c.error().text());
    conn_ = std::move(*c);
    conn_->setDeadline(net::after(std::chrono::seconds(60)));
    reader_ = std::make_unique<net::BufferedReader>(conn_.get(), 64 * 1024);
  }
  std::string ask(const std::string& cmd) {
    send(cmd);
    return line();
  }
  void send(const std::string& cmd) {
    if (!conn_->write(cmd + "\r\n")) throw std::runtime_error("write");
  }
  std::string line() {
    auto l = reader_->readLine(1 << 20);
    if (!l) throw std::runtime_error(l.error().text());
    return std::move(*l);
  }
  // Reads a multi-line reply; returns its bytes.
  std::size_t multiline(const std::string& cmd) {
    std::string first = ask(cmd);
    if (first.rfind("+OK", 0) != 0) throw std::runtime_error(cmd + ": " + first);
    std::size_t bytes = 0;
    for (;;) {
      std::string l = line();
      if (l == ".\r\n") return bytes;
      bytes += l.size();
    }
  }

 private:
  net::ConnPtr conn_;
  std::unique_ptr<net::BufferedReader> reader_;
};

void BM_Pop3Download(benchmark::State& state) {
  Fixture fx(static_cast<Source>(state.range(0)));
  double serverCpu = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const double p0 = processCpuSeconds();
    const double t0 = threadCpuSeconds();
    Client c(fx.port);
    c.line();  // greeting
    c.ask("USER " + kUser);
    if (c.ask("PASS " + kPassword).rfind("+OK", 0) != 0) throw std::runtime_error("login");
    c.multiline("LIST");
    c.multiline("UIDL");
    for (int i = 1; i <= kMessages; ++i) bytes += c.multiline("RETR " + std::to_string(i));
    c.ask("QUIT");
    serverCpu += (processCpuSeconds() - p0) - (threadCpuSeconds() - t0);
  }
  const double messages = static_cast<double>(state.iterations()) * kMessages;
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["msgs_per_s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
  state.counters["server_cpu_us_per_msg"] = serverCpu / messages * 1e6;
}
BENCHMARK(BM_Pop3Download)->ArgName("source")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The server logs every command; only marked lines would be shown.
  pw::log::setOutput(pw::log::Output::Filtered);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
