#include "pop3/message_stream.h"

#include <gtest/gtest.h>

#include "support/net_pair.h"

namespace pw::pop3 {
namespace {

// The rule, written plainly: split at LF, strip CRs at the end, stuff dots,
// end each piece with CR LF.
std::string reference(std::string_view data) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = data.find('\n', pos);
    std::string_view piece = data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty() && piece.front() == '.') out += '.';
    out += piece;
    out += "\r\n";
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string stream(std::string_view data, std::size_t bufferSize = 4096) {
  test::ScriptedConn conn;
  net::BufferedWriter w(&conn, bufferSize);
  EXPECT_TRUE(writeDotStuffed(w, data));
  EXPECT_TRUE(w.flush());
  return conn.written();
}

TEST(MessageStream, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", "\r\n"},
      {"a", "a\r\n"},
      {"a\r\n", "a\r\n\r\n"},
      {"a\n", "a\r\n\r\n"},
      {".", "..\r\n"},
      {".\r\n", "..\r\n\r\n"},
      {"..x\r\n.y", "...x\r\n..y\r\n"},
      {"x\r\r\ny\r", "x\r\ny\r\n"},
      {"\r\n\r\n", "\r\n\r\n\r\n"},
      {"a\rb\r\n", "a\rb\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream(c.in), c.out) << c.in;
    EXPECT_EQ(reference(c.in), c.out) << c.in;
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
  for (std::size_t buf : {16u, 100u, 4096u, 65536u}) EXPECT_EQ(stream(data, buf), want) << buf;
}

TEST(MessageStream, ReportsTheFirstWriteFailure) {
  test::ScriptedConn conn;
  conn.failWritesAfter = 0;
  net::BufferedWriter w(&conn, 16);
  std::string data(1000, 'x');
  Status st = writeDotStuffed(w, data + "\r\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Reset));
}

}  // namespace
}  // namespace pw::pop3
