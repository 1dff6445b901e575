/*
 * Tests DKIM key generation and key loading. dkimKeygen, run in a scratch working directory, must
 * write an owner-only key and print config lines and a TXT record that verifies a signature made
 * with the loaded key. It must also refuse to overwrite a key or to accept bad names. loadDkimKeys
 * must keep only usable keys and log a line for every other domain.
 */
#include "app/dkim_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "support/dkim_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pw::app {
namespace {

using testing::HasSubstr;

// The TXT record's text: the quoted character-strings of the zone-file line
// joined, as a resolver hands them over.
std::string txtRecordOf(const std::string& output, const std::string& name) {
  // The record is located by its owner name followed by " IN TXT ", as the generated zone-file
  // line writes it.
  const auto at = output.find(name + ". IN TXT ");
  EXPECT_NE(at, std::string::npos) << output;
  if (at == std::string::npos) return "";
  // If no newline follows, npos - at is clamped by substr, so the slice runs to the end of the
  // output.
  const std::string line = output.substr(at, output.find('\n', at) - at);
  std::string record;
  const std::regex quoted("\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), quoted); it != std::sregex_iterator(); ++it) {
    // A single TXT character-string holds at most 255 bytes, so a long key must be split across
    // several.
    EXPECT_LE((*it)[1].length(), 255) << line;
    record += (*it)[1].str();
  }
  return record;
}

TEST(DkimKeygen, WritesOwnerOnlyKeyWhoseRecordVerifiesAndNeverOverwrites) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  auto output = dkimKeygen("example.test", "s2026");
  ASSERT_TRUE(output) << output.error().text();
  const std::string path = "certs/example.test.dkim.key";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared; 0600 gives read and write to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(*output, HasSubstr("[example.test]"));
  EXPECT_THAT(*output, HasSubstr("dkim_selector = s2026\n"));
  EXPECT_THAT(*output, HasSubstr("dkim_key_file = certs/example.test.dkim.key\n"));
  const std::string record = txtRecordOf(*output, "s2026._domainkey.example.test");
  EXPECT_THAT(record, testing::StartsWith("v=DKIM1; k=rsa; p="));
  EXPECT_GT(record.size(), 255u);  // an RSA-2048 record needs two strings

  // The configured lines load the key; a message it signs verifies against
  // the printed record.
  config::Config cfg;
  cfg.DKIM["example.test"] = {"s2026", path};
  auto keys = loadDkimKeys(cfg);
  ASSERT_NE(keys->find("example.test"), nullptr);
  // Signing with the loaded key and verifying against the printed record shows that both come from
  // the same key pair.
  const std::string message = keys->sign("From: a@example.test\r\nSubject: hi\r\n\r\nHello\r\n", "example.test");
  std::string detail;
  EXPECT_EQ(test::dkimVerify(message, record, &detail), test::DkimVerdict::Pass) << detail << message;

  // A second run leaves the key alone.
  const std::string before = test::readFile(path);
  // The key path holds only the domain, so a different selector still hits the existing file.
  auto again = dkimKeygen("example.test", "other");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text(), HasSubstr("已存在"));
  EXPECT_EQ(test::readFile(path), before);
}

TEST(DkimKeygen, RefusesNamesThatAreNotDnsNames) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  EXPECT_THAT(dkimKeygen("../etc", "s").error().text(), HasSubstr("无效的域名"));
  EXPECT_THAT(dkimKeygen("example.test", "a b").error().text(), HasSubstr("无效的DKIM选择器"));
  // The refusal comes before any directory is created.
  EXPECT_FALSE(std::filesystem::exists("certs"));
}

TEST(DkimKeys, UnloadableOrIncompleteKeysWarnAndLeaveTheDomainUnsigned) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  test::writeFile("good.key", test::newKeyPem("ED25519"));
  test::writeFile("garbage.key", "not a key\n");

  config::Config cfg;
  cfg.DKIM["good.test"] = {"s1", "good.key"};
  cfg.DKIM["garbage.test"] = {"s1", "garbage.key"};
  cfg.DKIM["missing.test"] = {"s1", "missing.key"};
  // An empty key path counts as incomplete configuration, not as a missing file.
  cfg.DKIM["half.test"] = {"s1", ""};
  test::LogCapture log;
  auto keys = loadDkimKeys(cfg);
  // Only good.test loads; each of the other three leaves a log line instead of stopping the load.
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_NE(keys->find("good.test"), nullptr);
  EXPECT_TRUE(log.has("警告: 域名 garbage.test 的DKIM密钥无法加载: garbage.key: no usable private key"))
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(log.has("警告: 域名 missing.test 的DKIM密钥无法加载"));
  EXPECT_TRUE(log.has("警告: 域名 half.test 的DKIM配置不完整"));
  EXPECT_TRUE(log.has("域名 good.test 已启用DKIM签名: 选择器=s1, 算法=ed25519-sha256"));
}

}  // namespace
}  // namespace pw::app
