/*
 * checkPort binds a listener and releases it. Both server checks run probe, which dials the
 * address through probeTarget, sets a read deadline and reads until a line feed, a full buffer or
 * a read error. probe returns nothing on success, or the failing stage with its error. checkServer
 * words the failure by stage, and checkLocalServer passes the raw error on.
 */
#include "app/probe.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "net/addr.h"
#include "net/socket.h"

namespace pw::app {
namespace {

using net::after;
using net::dial;
using net::joinHostPort;
using net::listenTCP4;
using net::splitHostPort;

constexpr auto kProbeConnectTimeout = std::chrono::seconds(2);
constexpr auto kProbeReadTimeout = std::chrono::seconds(2);
constexpr std::size_t kProbeBufferSize = 4096;

// The loopback address for a host meaning "every interface".
std::string probeTarget(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (hp && (hp->host.empty() || hp->host == "0.0.0.0")) return joinHostPort("127.0.0.1", hp->port);
  return addr;
}

enum class Stage { Connect, Read };

struct ProbeFailure {
  Stage stage;
  Error error;
};

// Connects and reads up to a line feed, a buffer's worth, or the peer's
// close; succeeds once anything at all has arrived.
std::optional<ProbeFailure> probe(const std::string& addr) {
  auto conn = dial(probeTarget(addr), kProbeConnectTimeout);
  if (!conn) return ProbeFailure{Stage::Connect, std::move(conn).error()};
  (*conn)->setReadDeadline(after(kProbeReadTimeout));
  char buf[kProbeBufferSize];
  std::size_t got = 0;
  std::optional<ProbeFailure> failure;
  while (got < sizeof buf) {
    // Each read fills only the space still free after got.
    auto n = (*conn)->read(std::span<char>(buf + got, sizeof buf - got));
    if (!n) {
      // An error after some bytes have arrived, such as the deadline, still counts as success;
      // only an error with nothing received is a Read failure.
      if (got == 0) failure = ProbeFailure{Stage::Read, std::move(n).error()};
      break;
    }
    // Searches only the bytes just read, so earlier data is not scanned twice.
    bool lineEnd = std::string_view(buf + got, *n).find('\n') != std::string_view::npos;
    got += *n;
    if (lineEnd) break;
  }
  (*conn)->close();
  return failure;
}

}  // namespace

Status checkPort(const std::string& addr) {
  auto ln = listenTCP4(addr);
  if (!ln) return failf("端口 {} 被占用: {}", addr, ln.error());
  (*ln)->close();
  return {};
}

Status checkServer(const std::string& addr) {
  auto f = probe(addr);
  if (!f) return {};
  if (f->stage == Stage::Connect)
    return fail(Error(fmt::format("无法连接到服务器 {}: {}", addr, f->error), f->error.kind()));
  // The cause's kind is kept, so callers can tell the error classes apart.
  return fail(Error(fmt::format("无法读取服务器响应: {}", f->error), f->error.kind()));
}

Status checkLocalServer(const std::string& addr) {
  auto f = probe(addr);
  if (!f) return {};
  return fail(std::move(f->error));
}

}  // namespace pw::app
