// RETR of messages kept whole in raw files, after a restart (the mailbox is
// loaded from its files by the first login), and DELE + QUIT removing the
// raw file after the save.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pop3_harness.h"

namespace pw::test {
namespace {

const std::string kRaw =
    "From: alice@remote.test\r\n"
    "Subject: report\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    ".a line that starts with a dot\r\n"
    "--b\r\n"
    "Content-Type: application/pdf; name=\"r.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--b--\r\n";

// Delivers a message the way an earlier run of the server did; returns its
// raw file. Nothing of it is in the harness's registry yet.
std::string storeEarlier(const std::string& maildata) {
  store::Mailbox mb(maildata);
  auto e = makeEmail("report", "body");
  e->ID = "11111111-2222-4333-8444-555555555555";
  e->Size = static_cast<uint32_t>(kRaw.size());
  std::string rawFile;
  EXPECT_TRUE(mb.deliver(std::string(kAlice), e, kRaw, rawFile).has_value());
  EXPECT_TRUE(mb.saveToDisk(std::string(kAlice)).has_value());
  return rawFile;
}

TEST(Pop3RawRetr, TheRawMessageIsSentAfterARestartAndRemovedByDeleAndQuit) {
  Pop3Harness h;
  const std::string rawFile = storeEarlier((h.dir() / "maildata").string());
  ASSERT_TRUE(std::filesystem::exists(rawFile));

  Pop3Client c(h.port());
  EXPECT_EQ(c.line(), "+OK POP3 server ready");
  ASSERT_TRUE(c.login(kAlice, kAlicePassword));
  // The listed size is the raw file's, and what RETR announces and sends.
  c.cmd("LIST 1");
  EXPECT_EQ(c.line(), "+OK 1 " + std::to_string(kRaw.size()));
  c.cmd("RETR 1");
  std::vector<std::string> lines = c.multiline();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "+OK message follows (" + std::to_string(kRaw.size()) + " octets)");
  // Undo the dot-stuffing: the lines are the raw message's.
  std::string got;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.starts_with("..")) l.remove_prefix(1);
    got.append(l).append("\r\n");
  }
  EXPECT_EQ(got, kRaw);
  EXPECT_EQ(lines.back(), ".");

  c.cmd("DELE 1");
  EXPECT_EQ(c.line(), "+OK Message marked for deletion");
  c.cmd("QUIT");
  EXPECT_EQ(c.line(), "+OK 再见，POP3会话已结束");
  EXPECT_TRUE(c.closed());
  EXPECT_FALSE(std::filesystem::exists(rawFile));
}

// The reply RETR owes for `raw`, by the plain rule: the first line, every
// line as it is with a dot doubled at its start and a bare LF sent as CR LF,
// a line break after a last line without one, and the "." line.
std::string expectedReply(std::string_view raw) {
  std::string body;
  uint64_t octets = raw.size();
  bool lineStart = true;
  char prev = 0;
  for (char c : raw) {
    if (lineStart && c == '.') body += '.';
    if (c == '\n' && prev != '\r') {
      body += '\r';
      ++octets;
    }
    body += c;
    lineStart = c == '\n';
    prev = c;
  }
  if (!raw.empty() && raw.back() != '\n') {
    body += "\r\n";
    octets += 2;
  }
  return "+OK message follows (" + std::to_string(octets) + " octets)\r\n" + body + ".\r\n";
}

// RETR's reply as received, line ends included (the server ends every line
// with CR LF).
std::string retrReply(Pop3Client& c, int n) {
  c.cmd("RETR " + std::to_string(n));
  std::string got;
  for (const std::string& line : c.multiline()) got.append(line).append("\r\n");
  return got;
}

std::string bodyOf(std::size_t bytes, std::string_view lineEnd, bool dots) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    if (dots && i % 50 == 7) out += '.';
    out += "line " + std::to_string(i) + " of a long message body, written to fill it";
    out += lineEnd;
  }
  return out;
}

// A message goes out in one piece when its lines need no change, else line
// by line; once its file has been read, a message known to be in wire form
// is read in one piece when small, and over TCP goes straight from its file
// when large. Every way gives the bytes of the plain rule.
TEST(Pop3RawRetr, EveryMessageGivesTheSameBytesOverPlainAndTls) {
  const std::string head = "From: alice@remote.test\r\nSubject: s\r\n\r\n";
  const std::vector<std::string> raws = {
      head + "one line\r\n",
      head + "no line break at the end",
      head + bodyOf(300 * 1024, "\r\n", false),
      ".first\n" + head + "bare\nlines\n.dot\r\n..two\r\n\r\n.",
      head + bodyOf(300 * 1024, "\r\n", true),
      head + bodyOf(100 * 1024, "\n", true) + "tail",
      head + "\r\n.\r\n",
  };
  Pop3Harness h(true);
  {
    store::Mailbox mb((h.dir() / "maildata").string());
    for (std::size_t i = 0; i < raws.size(); ++i) {
      auto e = makeEmail("m" + std::to_string(i), "body");
      e->Size = static_cast<uint32_t>(raws[i].size());
      std::string rawFile;
      ASSERT_TRUE(mb.deliver(std::string(kAlice), e, raws[i], rawFile).has_value());
    }
    ASSERT_TRUE(mb.saveToDisk(std::string(kAlice)).has_value());
  }
  for (bool tls : {false, true}) {
    Pop3Client c(tls ? h.tlsPort() : h.port());
    if (tls) c.startTLS();
    ASSERT_TRUE(c.line().starts_with("+OK"));
    ASSERT_TRUE(c.login(kAlice, kAlicePassword));
    // The server loaded the mailbox: the first pass reads every file.
    for (int pass : {1, 2}) {
      for (std::size_t i = 0; i < raws.size(); ++i) {
        EXPECT_EQ(retrReply(c, static_cast<int>(i + 1)), expectedReply(raws[i]))
            << "message " << i << " tls " << tls << " pass " << pass;
      }
    }
    // A large message before a small one: nothing of it is left over.
    EXPECT_EQ(retrReply(c, 1), expectedReply(raws[0])) << "tls " << tls;
  }
}

}  // namespace
}  // namespace pw::test
