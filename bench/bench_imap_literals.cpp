// What large APPEND literals make the IMAP engine hold when the backend takes
// them: clients APPEND at once, each one message of many MiB, over loopback,
// to the engine with the fake backend (which reads every message through and
// keeps none of it). The messages go to spool files in a temporary folder.
//
//   bench_imap_literals [clients=20] [MiB=60]
//
// Prints the process's peak resident memory (VmHWM) before and after, once
// with synchronizing and once with non-synchronizing literals. The clients
// run in the same process: each holds a 1 MiB buffer. Figures are printed,
// never checked (a table, not Google Benchmark).
#include <fmt/format.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/imap_fake_backend.h"
#include "imap/engine/listener.h"
#include "net/buffered.h"
#include "net/socket.h"

namespace {

using namespace pw;

// A field of /proc/self/status, in KiB.
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// One client: logs in and APPENDs `size` bytes; returns the tagged reply.
std::string appendOnce(int port, std::size_t size, bool sync) {
  auto c = net::dial("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  if (!c) return "<" + c.error().text() + ">";
  net::ConnPtr conn = std::move(*c);
  conn->setDeadline(net::after(std::chrono::seconds(600)));
  net::BufferedReader in(conn.get());
  auto line = [&in]() {
    auto l = in.readLine(4096);
    if (!l) return "<" + l.error().text() + ">";
    while (!l->empty() && (l->back() == '\n' || l->back() == '\r')) l->pop_back();
    return *l;
  };
  (void)line();
  if (!conn->write("a LOGIN alice secret\r\n")) return "<write failed>";
  (void)line();
  if (!conn->write(fmt::format("p APPEND INBOX {{{}{}}}\r\n", size, sync ? "" : "+"))) return "<write failed>";
  if (sync) {
    std::string go = line();
    if (!go.starts_with("+")) return go;
  }
  const std::string chunk(1 << 20, 'x');
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    if (!conn->write(std::string_view(chunk).substr(0, n))) return "<write failed>";
    left -= n;
  }
  if (!conn->write("\r\n")) return "<write failed>";
  std::string reply = line();
  conn->close();
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 60;
  const char* tmp = std::getenv("TMPDIR");
  const std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/postwick-spool-XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }

  auto store = std::make_shared<imap::testing::FakeStore>();
  store->setDropAppendedBodies(true);
  imap::ServerOptions options;
  options.spoolDir = dir.data();
  imap::Server server(std::make_shared<imap::testing::FakeBackend>(store), options);
  if (!server.listen("127.0.0.1:0")) return 1;
  std::thread serving([&server] { (void)server.serve(); });

  std::printf("%d clients, each APPEND of a %zu MiB literal (spooled in %s)\n", clients, mib, dir.data());
  std::printf("%-18s %9s %9s  %s\n", "literal", "before", "peak RSS", "replies");
  for (bool sync : {true, false}) {
    const long before = statusKiB("VmHWM");
    std::vector<std::string> replies(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back(
          [&, i] { replies[static_cast<std::size_t>(i)] = appendOnce(server.port(), mib << 20, sync); });
    }
    for (auto& t : threads) t.join();
    const long peak = statusKiB("VmHWM");
    std::string kinds;
    for (const std::string& r : replies) {
      if (kinds.find(r) == std::string::npos) kinds += (kinds.empty() ? "" : " | ") + r;
    }
    std::printf("%-18s %7.1fMB %7.1fMB  %s\n", sync ? "synchronizing" : "non-synchronizing", before / 1024.0,
                peak / 1024.0, kinds.c_str());
  }
  server.close();
  serving.join();
  ::rmdir(dir.data());
  return 0;
}
