// Fuzz target: a whole IMAP session (the client's bytes) played against the
// engine and the fake backend over an in-memory connection, no sockets.
//
// The first input byte sets how the network splits the rest (1 to 64 bytes
// per read). Checked on every input: the session ends, and its output is a
// sequence of response lines (untagged "* ", continuation "+ " or tagged),
// each ending in CR LF, with every announced literal complete; the trace
// writes whole lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "../support/imap_fake_backend.h"
#include "../support/memory_conn.h"
#include "imap/engine/listener.h"

namespace {

using namespace pw;
using test::MemoryConn;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkOutput(std::string_view out) {
  while (!out.empty()) {
    check(out[0] == '*' || out[0] == '+' || (out[0] != ' ' && out[0] != '\r' && out[0] != '\n'));
    // One response, literals included.
    while (true) {
      const std::size_t end = out.find("\r\n");
      check(end != std::string_view::npos);
      std::string_view line = out.substr(0, end);
      check(line.find('\n') == std::string_view::npos);
      out.remove_prefix(end + 2);
      // A literal: the line ends in {digits} (a text may end in "}" too).
      if (line.empty() || line.back() != '}') break;
      const std::size_t open = line.rfind('{');
      if (open == std::string_view::npos || open + 2 >= line.size()) break;
      const std::string_view digits = line.substr(open + 1, line.size() - open - 2);
      if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits.size() > 9) break;
      const std::size_t n = std::stoul(std::string(digits));
      check(n <= out.size());
      out.remove_prefix(n);
    }
  }
}

// The protocol trace, which follows both directions' lines and literals:
// every write is whole lines.
class LineSink final : public imap::TraceSink {
 public:
  void write(std::string_view lines) override { check(!lines.empty() && lines.back() == '\n'); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto store = std::make_shared<imap::testing::FakeStore>();
  store->deliver("INBOX", "From: a@b.c\r\nSubject: one\r\n\r\nfirst body\r\n", {"\\Seen"});
  store->deliver("INBOX", "From: d@e.f\r\nTo: g@h.i\r\nSubject: two\r\n\r\nsecond\r\nbody\r\n");
  store->addMailbox("Archive");
  store->setHideDeleted((data[0] & 0x80) != 0);
  imap::ServerOptions options;
  options.idlePoll = std::chrono::milliseconds(1);
  options.trace = true;
  options.traceSink = std::make_shared<LineSink>();
  options.allowInsecureAuth = (data[0] & 0x40) == 0;
  imap::Server server(std::make_shared<imap::testing::FakeBackend>(store), options);
  std::string output;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  server.serveConn(std::make_unique<MemoryConn>(input, 1 + data[0] % 64, &output));
  checkOutput(output);
  return 0;
}
