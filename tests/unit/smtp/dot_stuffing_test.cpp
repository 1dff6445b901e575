#include "smtp/server/dot_stuffing.h"

#include <gtest/gtest.h>

#include <string>

namespace pw::smtp {
namespace {

struct Decoded {
  std::string out;
  std::size_t consumed = 0;
  bool end = false;
};

// Feeds `wire` in pieces of at most `piece` bytes into an output window of at
// most `cap` bytes, as the reader does.
Decoded decode(const std::string& wire, std::size_t piece, std::size_t cap) {
  DotUnstuffer d;
  Decoded r;
  char buf[64];
  while (r.consumed < wire.size() && !d.ended()) {
    std::string_view in = std::string_view(wire).substr(r.consumed, piece);
    auto step = d.feed(in, buf, std::min(cap, sizeof buf));
    r.out.append(buf, step.produced);
    r.consumed += step.consumed;
  }
  // The decoder may hold a pending CR with the input used up: nothing more comes.
  r.end = d.ended();
  return r;
}

struct Case {
  const char* name;
  std::string wire;     // what the client sends after the 354
  std::string message;  // what the session reads
  bool ends;            // the data ended
  std::size_t rest;     // bytes left after the terminator
};

const Case kCases[] = {
    {"empty message", ".\r\n", "", true, 0},
    {"one line", "Subject: x\r\n\r\nhi\r\n.\r\n", "Subject: x\r\n\r\nhi\r\n", true, 0},
    {"stuffed dot", "..leading\r\n.\r\n", ".leading\r\n", true, 0},
    {"lone stuffed dot", "..\r\n.\r\n", ".\r\n", true, 0},
    {"dot and text", ".x\r\n.\r\n", "x\r\n", true, 0},
    {"dot in middle untouched", "a.b\r\n.\r\n", "a.b\r\n", true, 0},
    {"pipelined command after", "hi\r\n.\r\nQUIT\r\n", "hi\r\n", true, 6},
    {"dot CR text", ".\rx\r\n.\r\n", "\rx\r\n", true, 0},
    {"dot CR CR", ".\r\r\n.\r\n", "\r\r\n", true, 0},
    // Smuggling: bare LF never starts a line, so these are message text.
    {"bare LF dot LF", "a\n.\nMAIL FROM:<x>\r\n.\r\n", "a\n.\nMAIL FROM:<x>\r\n", true, 0},
    {"bare LF dot CRLF", "a\n.\r\nRCPT TO:<x>\r\n.\r\n", "a\n.\r\nRCPT TO:<x>\r\n", true, 0},
    {"CR dot CRLF", "a\r.\r\nb\r\n.\r\n", "a\r.\r\nb\r\n", true, 0},
    {"CRLF dot LF", "a\r\n.\nb\r\n.\r\n", "a\r\n\nb\r\n", true, 0},
    {"bare LF lines kept", "a\nb\n\r\n.\r\n", "a\nb\n\r\n", true, 0},
    {"dot LF at start", ".\n.\r\n", "\n.\r\n", false, 0},
    {"no terminator", "abc\r\n", "abc\r\n", false, 0},
    {"CR CR LF dot", "a\r\r\n.\r\n", "a\r\r\n", true, 0},
    {"binary bytes", std::string("\0\x01\xff\r\n.\r\n", 8), std::string("\0\x01\xff\r\n", 5), true, 0},
};

TEST(DotUnstuffer, EveryCaseAtEverySplitAndWindow) {
  for (const auto& c : kCases) {
    for (std::size_t piece = 1; piece <= c.wire.size(); ++piece) {
      for (std::size_t cap : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}}) {
        Decoded r = decode(c.wire, piece, cap);
        ASSERT_EQ(r.out, c.message) << c.name << " piece=" << piece << " cap=" << cap;
        ASSERT_EQ(r.end, c.ends) << c.name << " piece=" << piece << " cap=" << cap;
        if (c.ends) {
          ASSERT_EQ(c.wire.size() - r.consumed, c.rest) << c.name << " piece=" << piece << " cap=" << cap;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pw::smtp
