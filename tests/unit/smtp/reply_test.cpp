#include "smtp/server/reply.h"

#include <gtest/gtest.h>

#include "smtp/server/smtp_limits.h"

namespace pw::smtp {
namespace {

TEST(Reply, OneLine) {
  EXPECT_EQ(formatReply(250, "2.0.0 OK"), "250 2.0.0 OK\r\n");
  // A text that came from elsewhere can never start a second reply line.
  EXPECT_EQ(formatReply(554, "bad\r\n250 ok\x01"), "554 bad  250 ok \r\n");
}

TEST(Reply, LongTextCutAtCharacterBoundary) {
  std::string text(kMaxReplyText - 1, 'a');
  text += "\xe4\xb8\xad\xe6\x96\x87";  // two 3-byte characters across the limit
  std::string r = replyText(text);
  EXPECT_EQ(r, std::string(kMaxReplyText - 1, 'a'));
  EXPECT_EQ(replyText(std::string(kMaxReplyText, 'b')).size(), kMaxReplyText);
}

TEST(Reply, Multiline) {
  std::vector<std::string> lines = {"localhost Hello x", "PIPELINING", "SIZE 10"};
  EXPECT_EQ(formatMultiline(250, lines), "250-localhost Hello x\r\n250-PIPELINING\r\n250 SIZE 10\r\n");
  std::vector<std::string> one = {"only"};
  EXPECT_EQ(formatMultiline(250, one), "250 only\r\n");
}

}  // namespace
}  // namespace pw::smtp
