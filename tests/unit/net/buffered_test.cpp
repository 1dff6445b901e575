/*
 * Tests the buffered reader and writer over scripted connections that hand out a fixed list of
 * chunks (or errors) and then report end of stream. The reader is checked across every split of
 * its input, against line length bounds, when skipping over-long lines, at end of stream, when a
 * read error arrives, and for peeking, exact reads, reads that drain the buffer first and dropping
 * buffered bytes when the connection is switched. The writer is checked for holding data until
 * full or flushed, writing large data straight through, and emptying its buffer when a flush
 * fails.
 */
#include "net/buffered.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/net_pair.h"

namespace pw::net {
namespace {

using test::ScriptedConn;

// Every line read must come out the same however the bytes are split up.
TEST(BufferedReaderTest, ReadLineAtEverySplit) {
  // Mixed CRLF and bare LF endings, and each line comes back with its own terminator. Cut 0 and
  // cut input.size() give an empty first or last chunk.
  const std::string input = "USER alice\r\nPASS x\nQUIT\r\n";
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    ScriptedConn conn({input.substr(0, cut), input.substr(cut)});
    // A 16-byte buffer is smaller than the input, so later lines need refills.
    BufferedReader r(&conn, 16);
    std::vector<std::string> lines;
    for (;;) {
      auto line = r.readLine(64);
      if (!line) {
        EXPECT_TRUE(line.error().isEof()) << line.error().text();
        break;
      }
      lines.push_back(*line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"USER alice\r\n", "PASS x\n", "QUIT\r\n"})) << "cut " << cut;
  }
}

// The bound counts the whole line with its LF: "abcd\n" is 5 bytes and passes at 5, "abcde\n" is 6
// and fails. The 4-byte buffer makes even the passing line need two fills.
TEST(BufferedReaderTest, LineBoundCountsTheLineFeed) {
  struct Case {
    std::string line;
    std::size_t max;
    bool ok;
  } cases[] = {
      {"abcd\n", 5, true},
      {"abcde\n", 5, false},
      {"\n", 1, true},
  };
  for (const auto& c : cases) {
    ScriptedConn conn({c.line});
    BufferedReader r(&conn, 4);
    auto got = r.readLine(c.max);
    EXPECT_EQ(got.has_value(), c.ok) << c.line;
    if (!c.ok) {
      EXPECT_TRUE(got.error().is(ErrorKind::TooLong));
    }
  }
}

// An over-long line is skipped up to its end, so the next command is read
// whole; memory does not grow with the line.
TEST(BufferedReaderTest, TooLongLineIsSkippedAndStreamStaysInStep) {
  // The 100001-byte line is split over two chunks, each far larger than the 4096-byte buffer, so
  // the reader must drop bytes as it goes and find the CRLF inside the second chunk, just before
  // NOOP.
  std::string huge(100000, 'x');
  ScriptedConn conn({"A" + huge.substr(0, 50000), huge.substr(50000) + "\r\nNOOP\r\n"});
  BufferedReader r(&conn, 4096);
  auto first = r.readLine(512);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(ErrorKind::TooLong));
  auto second = r.readLine(512);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, "NOOP\r\n");
}

// Three bytes with no line end and then end of stream: reported as EOF, not returned as a short
// line.
TEST(BufferedReaderTest, PartialLineBeforeEofIsEof) {
  ScriptedConn conn({"QUI"});
  BufferedReader r(&conn);
  auto line = r.readLine(100);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().isEof());
}

TEST(BufferedReaderTest, ReadErrorsPassThroughUnchanged) {
  // An Error in the chunk list is delivered in place of data after "AB"; the pending partial line
  // is not returned.
  ScriptedConn conn({std::string("AB"), Error("read tcp a->b: i/o timeout", ErrorKind::Timeout)});
  BufferedReader r(&conn);
  auto line = r.readLine(100);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().isTimeout());
  EXPECT_EQ(line.error().text(), "read tcp a->b: i/o timeout");
}

TEST(BufferedReaderTest, PeekDoesNotConsume) {
  // Peeking twice gives the same byte, and the following line still begins with it; at end of
  // stream a peek reports EOF.
  ScriptedConn conn({"\x16rest\n"});
  BufferedReader r(&conn);
  auto b = r.peekByte();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, '\x16');
  EXPECT_EQ(*r.peekByte(), '\x16');
  EXPECT_EQ(*r.readLine(100), "\x16rest\n");
  auto eof = r.peekByte();
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().isEof());
}

TEST(BufferedReaderTest, ReadExactAcrossChunksAndShortStream) {
  // Chunks of 2, 3 and 2 bytes with a 4-byte buffer: the first 3 bytes span two chunks, a
  // zero-length read succeeds with nothing, and the 5-byte request after 6 consumed finds only 1
  // left and reports EOF.
  ScriptedConn conn({"12", "345", "67"});
  BufferedReader r(&conn, 4);
  EXPECT_EQ(*r.readExact(3), "123");
  EXPECT_EQ(*r.readExact(0), "");
  EXPECT_EQ(*r.readExact(3), "456");
  auto rest = r.readExact(5);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().isEof());
}

TEST(BufferedReaderTest, ReadSomeTakesBufferFirst) {
  // readLine leaves "rest" in the buffer, so readSome returns those bytes without reading again;
  // only the next call fetches "more".
  ScriptedConn conn({"line\nrest", "more"});
  BufferedReader r(&conn);
  ASSERT_TRUE(r.readLine(100));
  char out[16];
  auto n = r.readSome(out, sizeof out);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(out, *n), "rest");
  n = r.readSome(out, sizeof out);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(out, *n), "more");
}

// After STLS the plaintext a client pipelined behind the command must never
// be taken as a command of the encrypted session.
TEST(BufferedReaderTest, DiscardAndResetDropPlaintext) {
  ScriptedConn plain({"STLS\r\nUSER injected\r\n"});
  ScriptedConn secure({"USER real\r\n"});
  BufferedReader r(&plain);
  // bufferedView shows the unread bytes without consuming them.
  EXPECT_EQ(*r.readLine(100), "STLS\r\n");
  EXPECT_EQ(r.bufferedView(), "USER injected\r\n");
  r.discardBuffered();
  EXPECT_EQ(r.buffered(), 0u);
  r.reset(&secure);
  EXPECT_EQ(*r.readLine(100), "USER real\r\n");

  // The same again, but with reset called and no discardBuffered before it.
  ScriptedConn plain2({"STLS\r\nUSER injected\r\n"});
  BufferedReader r2(&plain2);
  EXPECT_EQ(*r2.readLine(100), "STLS\r\n");
  ScriptedConn secure2({"USER real\r\n"});
  r2.reset(&secure2);  // reset alone drops it too
  EXPECT_EQ(*r2.readLine(100), "USER real\r\n");
}

TEST(BufferedWriterTest, BuffersUntilFullOrFlushed) {
  ScriptedConn conn;
  BufferedWriter w(&conn, 16);
  ASSERT_TRUE(w.write("+OK hi\r\n"));
  EXPECT_EQ(conn.written(), "");
  // 8 held bytes plus 15 new ones exceed 16, so the held 8 are written out first and the new 15
  // wait in the buffer.
  ASSERT_TRUE(w.write("+OK more text\r\n"));  // does not fit: the first goes out
  EXPECT_EQ(conn.written(), "+OK hi\r\n");
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(conn.written(), "+OK hi\r\n+OK more text\r\n");
  std::string big(100, 'z');
  ASSERT_TRUE(w.write(big));  // larger than the buffer: written through
  // 8 + 15 = 23 bytes from before plus the 100 written straight through, with nothing left
  // buffered.
  EXPECT_EQ(conn.written().size(), 23u + 100u);
  EXPECT_EQ(w.buffered(), 0u);
}

TEST(BufferedWriterTest, FailedFlushReportsAndDropsTheBuffer) {
  ScriptedConn conn;
  // failWritesAfter = 0 makes every write to the connection fail, so the write into the buffer
  // still succeeds and the failure shows only at flush.
  conn.failWritesAfter = 0;
  BufferedWriter w(&conn);
  ASSERT_TRUE(w.write("+OK\r\n"));
  auto st = w.flush();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Reset));
  EXPECT_EQ(w.buffered(), 0u);
}

}  // namespace
}  // namespace pw::net
