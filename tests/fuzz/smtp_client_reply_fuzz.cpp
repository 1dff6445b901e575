// The outbound SMTP client's reading of server replies: the bytes are what a
// remote server sends. They are fed line by line to the reply parser, and as
// a whole conversation to a client over an in-memory connection (greeting,
// EHLO, MAIL, RCPT, DATA, end of data, QUIT). Nothing may crash, hang or
// break the parser's invariants.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "../support/memory_conn.h"
#include "net/conn.h"
#include "smtp/client/client.h"
#include "smtp/client/client_reply.h"

namespace {

using namespace pw;
using test::MemoryConn;

void checkParser(std::string_view in) {
  smtp::ReplyParser p;
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
    in.remove_prefix(line.size());
    auto r = p.feed(line);
    if (!r) {
      p.reset();
      continue;
    }
    if (*r) {
      smtp::Reply reply = p.take();
      if (reply.code < 100 || reply.code > 599) std::abort();
      if (reply.lines.empty() || reply.lines.size() > smtp::kMaxClientReplyLines) std::abort();
      for (const auto& l : reply.lines) {
        if (!l.empty() && l.back() == '\n') std::abort();
      }
    }
  }
}

int runClient(std::string_view in) {
  // Reads of a few bytes, so that replies span reads.
  auto c = smtp::Client::start(std::make_unique<MemoryConn>(in, 7));
  if (!c) return static_cast<int>(c.error().text().size());
  int score = 0;
  score += c->hello("a.test") ? 1 : 0;
  score += c->hasExtension("8BITMIME") ? 2 : 0;
  score += c->mail("me@a.test") ? 4 : 0;
  score += c->rcpt("you@b.test") ? 8 : 0;
  if (c->data()) {
    score += c->writeData("Subject: x\n\n.body\n") ? 16 : 0;
    score += c->endData() ? 32 : 0;
  }
  score += c->quit() ? 64 : 0;
  return score;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkParser(in);
  volatile int sink = runClient(in);
  (void)sink;
  return 0;
}
