// Mailbox names on the wire (modified UTF-7): a table of names both ways,
// and the wire forms that are refused.
#include "imap/protocol/mailbox_name.h"

#include <gtest/gtest.h>

namespace pw::imap {
namespace {

TEST(MailboxName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      // UTF-8, wire
      {"INBOX", "INBOX"},
      {"Sent Items", "Sent Items"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"&", "&-"},
      {"Archive/2024", "Archive/2024"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"ärger/Über", "&AOQ-rger/&ANw-ber"},
      {"日本語", "&ZeVnLIqe-"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"😀", "&2D3eAA-"},
      {"a\tb", "a&AAk-b"},
      {"", ""},
  };
  for (const auto& [utf8, wire] : cases) {
    SCOPED_TRACE(wire);
    EXPECT_EQ(encodeMailboxName(utf8), wire);
    auto decoded = decodeMailboxName(wire);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, utf8);
  }
}

TEST(MailboxName, RefusedWireForms) {
  for (const char* wire : {
           "&",            // not closed
           "&AOQ",         // not closed
           "&AOQ!-",       // not in the alphabet
           "&AOQ/-",       // "/" is "," in modified base64
           "&AOR-",        // bits left over that are not zero
           "&AOQA-",       // a whole digit left over
           "&AGE-",        // printable ASCII ("a") encoded
           "&2D0-",        // a high surrogate alone
           "&3gA-",        // a low surrogate alone
           "caf\xc3\xa9",  // eight-bit bytes
           "a\x01",
       }) {
    SCOPED_TRACE(wire);
    auto r = decodeMailboxName(wire);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid mailbox name");
  }
}

TEST(MailboxName, InvalidUtf8IsEncodedAsReplacement) { EXPECT_EQ(encodeMailboxName("a\xff"), "a&,,0-"); }

}  // namespace
}  // namespace pw::imap
