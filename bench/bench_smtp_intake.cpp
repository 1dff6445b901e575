// Intake over loopback: 8 concurrent SMTP clients, each on one connection,
// send 4 KiB and 64 KiB messages to 10 local mailboxes through the real
// engine, backend and store. Every 250 comes after the recipient's mailbox
// file is durably saved (group commit folds concurrent saves of one file).
// Reports messages per second and the server's CPU time per message
// (process CPU minus the client threads'). Figures are printed, never
// asserted. The mailbox files live under /tmp: what an fsync costs there is
// part of the figure.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/user_table.h"
#include "base/log.h"
#include "cpu_time.h"
#include "net/buffered.h"
#include "net/socket.h"
#include "smtp/delivery/smtp_backend.h"
#include "smtp/server/smtp_server.h"
#include "store/registry.h"

namespace {

using namespace pw;
using bench::processCpuSeconds;
using bench::threadCpuSeconds;

constexpr int kClients = 8;
constexpr int kMailboxes = 10;
constexpr int kMessagesPerClient = 25;  // per iteration

std::string recipient(int i) { return fmt::format("user{}@example.com", i % kMailboxes); }

// A plain-text message of about `size` bytes with CRLF lines, already
// dot-stuffed, followed by the end-of-data line.
std::string makeData(std::size_t size) {
  std::string m =
      "From: Sender <sender@remote.test>\r\nTo: user0@example.com\r\nSubject: intake benchmark\r\n"
      "Date: Wed, 16 Dec 2026 10:00:00 +0000\r\nMessage-ID: <bench@remote.test>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  for (int line = 0; m.size() < size; ++line) {
    fmt::format_to(std::back_inserter(m), "{}line {} of the body text, long enough to look like prose in a mail\r\n",
                   line % 20 == 19 ? ".." : "", line);
  }
  m += ".\r\n";
  return m;
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<store::Registry> registry;
  std::unique_ptr<smtp::SmtpBackend> backend;
  std::unique_ptr<smtp::Server> server;
  net::ListenerPtr listener;
  std::thread acceptor;
  int port = 0;

  Fixture() {
    char tmpl[] = "/tmp/pw-bench-intake-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    registry = std::make_unique<store::Registry>((dir / "maildata").string());
    // example.com is local (a domain without users): its recipients are delivered.
    smtp::DeliverySettings delivery;
    delivery.users = std::make_shared<const auth::UserTable>(auth::UserTable::Domains{{"example.com", {}}});
    backend = std::make_unique<smtp::SmtpBackend>(*registry, delivery);
    smtp::Settings settings;
    settings.maxMessageBytes = 10 << 20;
    server = std::make_unique<smtp::Server>(*backend, settings);
    auto ln = net::listenTCP4("127.0.0.1:0");
    if (!ln) throw std::runtime_error(ln.error().text());
    listener = std::move(*ln);
    port = listener->port();
    acceptor = std::thread([this] { (void)server->serve(*listener); });
  }
  ~Fixture() {
    listener->close();
    acceptor.join();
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
    conn_->setDeadline(net::after(std::chrono::seconds(120)));
    reader_ = std::make_unique<net::BufferedReader>(conn_.get(), 64 * 1024);
    expect("220");
    send("EHLO bench.test\r\n");
    for (;;) {
      std::string l = line();
      if (l.size() < 4) throw std::runtime_error("EHLO: " + l);
      if (l[3] == ' ') break;
    }
  }
  // One transaction; MAIL, RCPT and DATA are pipelined.
  void deliver(const std::string& to, const std::string& data) {
    send(fmt::format("MAIL FROM:<sender@remote.test>\r\nRCPT TO:<{}>\r\nDATA\r\n", to));
    expect("250");
    expect("250");
    expect("354");
    send(data);
    expect("250");
  }
  void quit() {
    send("QUIT\r\n");
    expect("221");
  }

 private:
  void send(const std::string& s) {
    if (!conn_->write(s)) throw std::runtime_error("write");
  }
  std::string line() {
    auto l = reader_->readLine(4096);
    if (!l) throw std::runtime_error(l.error().text());
    return std::move(*l);
  }
  void expect(const char* code) {
    std::string l = line();
    if (l.rfind(code, 0) != 0) throw std::runtime_error(fmt::format("expected {}, got {}", code, l));
  }

  net::ConnPtr conn_;
  std::unique_ptr<net::BufferedReader> reader_;
};

void BM_SmtpIntake(benchmark::State& state) {
  const std::string data = makeData(static_cast<std::size_t>(state.range(0)) * 1024);
  Fixture fx;
  double serverCpu = 0;
  for (auto _ : state) {
    std::atomic<int64_t> clientCpuNs{0};
    const double p0 = processCpuSeconds();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const double t0 = threadCpuSeconds();
        Client client(fx.port);
        for (int m = 0; m < kMessagesPerClient; ++m) client.deliver(recipient(c + m), data);
        client.quit();
        clientCpuNs += static_cast<int64_t>((threadCpuSeconds() - t0) * 1e9);
      });
    }
    for (auto& t : clients) t.join();
    serverCpu += (processCpuSeconds() - p0) - static_cast<double>(clientCpuNs.load()) / 1e9;
  }
  const double messages = static_cast<double>(state.iterations()) * kClients * kMessagesPerClient;
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  state.SetBytesProcessed(static_cast<int64_t>(messages * static_cast<double>(data.size())));
  state.counters["msgs_per_s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
  state.counters["server_cpu_us_per_msg"] = serverCpu / messages * 1e6;
}
BENCHMARK(BM_SmtpIntake)->ArgName("KiB")->Arg(4)->Arg(64)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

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
