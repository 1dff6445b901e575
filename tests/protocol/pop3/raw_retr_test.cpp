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

}  // namespace
}  // namespace pw::test
