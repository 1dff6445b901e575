/*
 * Checks MessageReader, a DataReader that reads the DATA body from a Wire over a scripted
 * connection. readAll calls read() the way a session does until it returns an error, and records
 * each chunk's size. The reader removes dot-stuffing, ends at the terminator with an EOF-kind
 * error, and counts unstuffed bytes against its limit. drain() discards the rest up to the
 * terminator, so the Wire's next readLine returns the pipelined command.
 */
#include "smtp/server/data_reader.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/net_pair.h"

namespace pw::smtp {
namespace {

using test::ScriptedConn;
using namespace std::chrono_literals;

// Reads the whole message as a session would, in chunks of `chunk` bytes.
struct ReadAll {
  std::string message;
  // The error that stopped reading. isEof() marks a clean end at the terminator.
  Error end;
  std::vector<std::size_t> chunks;
};

ReadAll readAll(DataReader& r, std::size_t chunk = 8192) {
  ReadAll out;
  std::string buf(chunk, '\0');
  // The iteration cap turns a reader that never ends into a failure rather than a hang.
  for (int i = 0; i < 100000; ++i) {
    auto n = r.read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      out.end = n.error();
      return out;
    }
    out.chunks.push_back(*n);
    out.message.append(buf.data(), *n);
  }
  ADD_FAILURE() << "reader never ended";
  return out;
}

TEST(MessageReader, EndsAtTerminatorAndLeavesPipelinedInput) {
  // The terminator starts the second network read, right after the stuffed "..dot" line. QUIT
  // follows in the same read.
  ScriptedConn conn({std::string("Subject: a\r\n\r\n..dot\r\n"), std::string(".\r\nQUIT\r\n")});
  Wire wire(conn, 1s, 1s);
  MessageReader r(wire, 1000);
  auto got = readAll(r);
  EXPECT_EQ(got.message, "Subject: a\r\n\r\n.dot\r\n");
  EXPECT_TRUE(got.end.isEof());
  EXPECT_EQ(got.end.text(), "EOF");
  EXPECT_FALSE(r.tooBig());
  // Later reads keep saying so.
  char c;
  // Once ended, every later read returns EOF again.
  EXPECT_TRUE(r.read(std::span<char>(&c, 1)).error().isEof());
  // The command after the data is still there for the command loop.
  EXPECT_EQ(wire.readLine(100).value_or("?"), "QUIT\r\n");
}

TEST(MessageReader, FillsWholeBufferAcrossNetworkChunks) {
  // Six network reads of 5 bytes: the session still sees full 8-byte chunks.
  ScriptedConn conn({std::string("abcde"), std::string("fghij"), std::string("klmno"), std::string("pqrst"),
                     std::string("uvwxy"), std::string("z\r\n.\r\n")});
  Wire wire(conn, 1s, 1s);
  // Limit 0 means no limit here: the 28 bytes still end cleanly.
  MessageReader r(wire, 0);
  auto got = readAll(r, 8);
  EXPECT_EQ(got.message, "abcdefghijklmnopqrstuvwxyz\r\n");
  // 26 letters plus CR LF make 28 bytes, which gives 8+8+8+4. read fills the caller's buffer
  // across network reads instead of returning each 5-byte piece.
  EXPECT_EQ(got.chunks, (std::vector<std::size_t>{8, 8, 8, 4}));
  EXPECT_TRUE(got.end.isEof());
}

// Ten digits plus CR LF are 12 bytes, so they fit a limit of 12 but not 11. "..23456789\r\n"
// unstuffs to 11 bytes and fits 11.
TEST(MessageReader, SizeLimitCountsUnstuffedBytes) {
  struct Case {
    std::string wire;
    int64_t limit;
    bool tooBig;
  } cases[] = {
      {"0123456789\r\n.\r\n", 12, false},  // exactly the limit
      {"0123456789\r\n.\r\n", 11, true},
      {"..23456789\r\n.\r\n", 11, false},  // the stuffing dot does not count
      {std::string(100000, 'x') + "\r\n.\r\n", 65536, true},
  };
  for (const auto& c : cases) {
    ScriptedConn conn({c.wire + "NOOP\r\n"});
    Wire wire(conn, 1s, 1s);
    MessageReader r(wire, c.limit);
    auto got = readAll(r, 4096);
    EXPECT_EQ(r.tooBig(), c.tooBig) << c.wire.size();
    if (c.tooBig) {
      EXPECT_EQ(got.end.text(), kMessageTooBig);
      EXPECT_EQ(got.end.code(), 552);
      EXPECT_FALSE(got.end.isEof());
      // The rest is thrown away up to the terminator; the connection stays in step.
      EXPECT_TRUE(r.drain());
    } else {
      EXPECT_TRUE(got.end.isEof());
    }
    EXPECT_EQ(wire.readLine(100).value_or("?"), "NOOP\r\n");
  }
}

// A close without the terminator ends with "unexpected EOF", which isEof() rejects, so a partial
// message is never taken as complete. drain reports the same error.
TEST(MessageReader, ConnectionEndingEarlyIsNotTheEndOfData) {
  ScriptedConn conn({std::string("partial message\r\n")});
  Wire wire(conn, 1s, 1s);
  MessageReader r(wire, 0);
  auto got = readAll(r);
  EXPECT_EQ(got.message, "partial message\r\n");
  EXPECT_EQ(got.end.text(), "unexpected EOF");
  EXPECT_FALSE(got.end.isEof());
  EXPECT_EQ(r.drain().error().text(), "unexpected EOF");
}

TEST(MessageReader, TimeOutPassesThrough) {
  // A Timeout-kind error from the connection ends reading as isTimeout, and drain then fails too.
  ScriptedConn conn({std::string("some data\r\n"), Error("read tcp 1.2.3.4:5: i/o timeout", ErrorKind::Timeout)});
  Wire wire(conn, 1s, 1s);
  MessageReader r(wire, 0);
  auto got = readAll(r);
  EXPECT_EQ(got.message, "some data\r\n");
  EXPECT_TRUE(got.end.isTimeout());
  EXPECT_FALSE(r.drain());
}

// The session stops after 4 bytes. drain still finds the terminator and leaves RSET for the
// command loop.
TEST(MessageReader, DrainAfterEarlyReturn) {
  ScriptedConn conn({std::string("line one\r\nline two\r\n.\r\nRSET\r\n")});
  Wire wire(conn, 1s, 1s);
  MessageReader r(wire, 0);
  char buf[4];
  ASSERT_EQ(r.read(std::span<char>(buf, 4)).value_or(0), 4u);
  EXPECT_TRUE(r.drain());
  EXPECT_EQ(wire.readLine(100).value_or("?"), "RSET\r\n");
}

}  // namespace
}  // namespace pw::smtp
