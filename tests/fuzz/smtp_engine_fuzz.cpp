// Fuzz target: a whole SMTP dialogue (the client's bytes) played against the
// engine and the fake backend, over an in-memory connection, no sockets.
//
// The first input byte sets how the network splits the rest (1 to 64 bytes
// per read) and, with its high bit, makes the session faulty (it takes a
// message even when reading it failed). Checked on every input: each reply line is "ddd" then " " or
// "-", at most 512 bytes with its CR LF, without any other CR or LF; every
// "250 2.0.0 OK: queued" stands for one message the session took whole, and
// no message over the size limit reached the session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../support/memory_conn.h"
#include "../support/smtp_fake_backend.h"
#include "smtp/server/connection.h"

namespace {

using namespace pw;
using test::MemoryConn;

void check(bool ok) {
  if (!ok) std::abort();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Checks the reply lines; returns how many confirmed a message.
std::size_t checkReplies(std::string_view out) {
  std::size_t queued = 0;
  check(out.empty() || out.size() >= 2);
  while (!out.empty()) {
    auto end = out.find("\r\n");
    check(end != std::string_view::npos);
    std::string_view line = out.substr(0, end);
    check(line.size() >= 4 && line.size() + 2 <= 512);
    check(isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]) && (line[3] == ' ' || line[3] == '-'));
    check(line[0] >= '2' && line[0] <= '5');
    check(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
    if (line == "250 2.0.0 OK: queued") ++queued;
    out.remove_prefix(end + 2);
  }
  return queued;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 64;
  bool faultySession = (data[0] & 0x80) != 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  smtp::Settings settings;
  settings.maxMessageBytes = 2000;
  settings.maxRecipients = 3;
  settings.allowInsecureAuth = true;

  test::FakeSmtpBackend backend;
  backend.acceptDespiteReadError = faultySession;
  std::string output;
  net::ConnPtr conn = std::make_unique<MemoryConn>(input, piece, &output);
  {
    smtp::Connection c(settings, backend, conn);
    (void)c.serve();
  }
  std::size_t queued = checkReplies(output);
  auto delivered = backend.delivered();
  for (const auto& m : delivered) check(m.data.size() <= 2000);
  // A faulty session may take a message whose reading failed; the engine
  // confirms none of those.
  if (backend.acceptDespiteReadError) {
    check(queued <= delivered.size());
  } else {
    check(queued == delivered.size());
  }
  check(backend.count("NewSession") >= backend.count("Logout"));
  return 0;
}
