/*
 * Checks the POP3 message writer against a plain reference of the dot-transfer rule. Each case
 * goes through writeDotStuffed and writeMessageEnd on a buffered writer. The count from sentOctets
 * must equal the sent octets once the stuffed dots and the "." line are removed.
 * passesDotTransferUnchanged must be true exactly when the wire text is the input plus its
 * terminator.
 */
#include "pop3/message_stream.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/net_pair.h"

namespace pw::pop3 {
namespace {

// The rule, written plainly: lines as they are, dots stuffed, a bare LF sent
// as CR LF, then the line break (when missing) and the "." line.
std::string reference(std::string_view data) {
  std::string out;
  bool lineStart = true;
  char prev = 0;
  for (char c : data) {
    if (lineStart && c == '.') out += '.';
    // An LF already preceded by CR gets no second one, and a lone CR passes untouched, as in
    // "x\r\r\ny\r".
    if (c == '\n' && prev != '\r') out += '\r';
    out += c;
    lineStart = c == '\n';
    prev = c;
  }
  // A trailing CR is not a line end, so "y\r" still gets CR LF and ends as "y\r\r\n".
  if (!data.empty() && data.back() != '\n') out += "\r\n";
  return out + ".\r\n";
}

std::string stream(std::string_view data, std::size_t bufferSize = 4096) {
  test::ScriptedConn conn;
  net::BufferedWriter w(&conn, bufferSize);
  // writeMessageEnd is given the same data so it can tell whether a line break is still owed
  // before the "." line.
  EXPECT_TRUE(writeDotStuffed(w, data));
  EXPECT_TRUE(writeMessageEnd(w, data));
  EXPECT_TRUE(w.flush());
  return conn.written();
}

// What `data` gives when no line changes on the way.
std::string unchanged(std::string_view data) {
  std::string out(data);
  if (!data.empty() && data.back() != '\n') out += "\r\n";
  return out + ".\r\n";
}

// The octets before the "." line, with the stuffed dots taken out again.
uint64_t unstuffedOctets(std::string_view sent) {
  // Drops the ".\r\n" terminator. Each dot at a line start in the sent text is a stuffed one, so
  // "...x\r\n..y\r\n" (11 octets) counts as 9.
  sent.remove_suffix(3);
  uint64_t n = sent.size();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if ((i == 0 || sent[i - 1] == '\n') && sent[i] == '.') --n;
  }
  return n;
}

TEST(MessageStream, Table) {
  struct Case {
    std::string in;
    std::string out;
    uint64_t octets;  // sentOctets
  };
  const std::vector<Case> cases = {
      {"", ".\r\n", 0},
      {"a", "a\r\n.\r\n", 3},
      {"a\r\n", "a\r\n.\r\n", 3},
      {"a\n", "a\r\n.\r\n", 3},
      {".", "..\r\n.\r\n", 3},
      {".\r\n", "..\r\n.\r\n", 3},
      {"..x\r\n.y", "...x\r\n..y\r\n.\r\n", 9},
      {"x\r\r\ny\r", "x\r\r\ny\r\r\n.\r\n", 8},
      {"\r\n\r\n", "\r\n\r\n.\r\n", 4},
      {"\n\n.\n", "\r\n\r\n..\r\n.\r\n", 7},
      {"a\rb\r\n", "a\rb\r\n.\r\n", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream(c.in), c.out) << c.in;
    EXPECT_EQ(reference(c.in), c.out) << c.in;
    EXPECT_EQ(sentOctets(c.in), c.octets) << c.in;
    EXPECT_EQ(unstuffedOctets(c.out), c.octets) << c.in;
    EXPECT_EQ(passesDotTransferUnchanged(c.in), c.out == unchanged(c.in)) << c.in;
  }
  for (std::string_view in : {"a\r\nb\r\n", "a\r\nb", "a\r\n\r\n", "a.\r\nb.c\r\n"}) {
    EXPECT_TRUE(passesDotTransferUnchanged(in)) << in;
    EXPECT_EQ(stream(in), unchanged(in)) << in;
  }
}

TEST(MessageStream, MatchesTheRuleOnMixedInputAndSmallBuffers) {
  std::string data;
  for (int i = 0; i < 3000; ++i) {
    switch (i % 7) {
      case 0: data += ".dot " + std::to_string(i) + "\r\n"; break;
      case 1: data += "bare " + std::to_string(i) + "\n"; break;
      case 2: data += "crs " + std::to_string(i) + "\r\r\n"; break;
      case 3: data += "\r\n"; break;
      default: data += std::string(static_cast<std::size_t>(i % 90), 'q') + "\r\n"; break;
    }
  }
  data += "tail";
  const std::string want = reference(data);
  // Buffers as small as 16 bytes make lines and CR LF pairs straddle flushes, so the line-start
  // and previous-byte state must carry across them.
  for (std::size_t buf : {16u, 100u, 4096u, 65536u}) EXPECT_EQ(stream(data, buf), want) << buf;
  EXPECT_EQ(unstuffedOctets(want), sentOctets(data));
  EXPECT_FALSE(passesDotTransferUnchanged(data));
}

TEST(MessageStream, ReportsTheFirstWriteFailure) {
  test::ScriptedConn conn;
  // No write succeeds. 1000 bytes through a 16-byte buffer must reach the connection, and the
  // first failure comes back with kind Reset.
  conn.failWritesAfter = 0;
  net::BufferedWriter w(&conn, 16);
  std::string data(1000, 'x');
  Status st = writeDotStuffed(w, data + "\r\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Reset));
}

}  // namespace
}  // namespace pw::pop3
