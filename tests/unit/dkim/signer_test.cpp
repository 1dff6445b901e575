#include "dkim/dkim_signer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "base/text.h"
#include "dkim/dkim_key.h"
#include "support/dkim_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pw::dkim {
namespace {

using test::DkimVerdict;

using test::newKeyPem;

SigningKey signingKey(const std::string& pem) {
  auto key = parsePrivateKey(pem);
  EXPECT_TRUE(key) << key.error().text();
  return SigningKey{"example.test", "postwick", *key};
}

const std::string kMessage =
    "Received: from client (localhost [127.0.0.1])\r\n\tby mx; Thu, 1 Jan 2026 00:00:00 +0000\r\n"
    "From: Alice <alice@example.test>\r\n"
    "To: bob@elsewhere.test,\r\n  carol@elsewhere.test\r\n"
    "Subject:  A  test\t message \r\n"
    "Date: Thu, 1 Jan 2026 00:00:00 +0000\r\n"
    "Message-ID: <1@example.test>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Not-Signed: anything\r\n"
    "\r\n"
    "Hello Bob,  \r\n"
    "\r\n"
    "this line has\ttabs and a long tail of blanks        \r\n"
    "\r\n\r\n";

class DkimSign : public testing::TestWithParam<const char*> {};

// Signed with each algorithm, the message verifies with an independent
// verifier; with its body changed it does not (so the verifier is real).
TEST_P(DkimSign, VerifiesAndChangedBodyFails) {
  const SigningKey key = signingKey(newKeyPem(GetParam()));
  auto record = publicKeyRecord(key.key);
  ASSERT_TRUE(record);
  KeySet keys;
  keys.add(key);
  const std::string signedMessage = keys.sign(kMessage, "example.test");
  ASSERT_TRUE(signedMessage.starts_with("DKIM-Signature: v=1; a=")) << signedMessage;
  ASSERT_TRUE(signedMessage.ends_with(kMessage));  // the message itself unchanged

  std::string detail;
  EXPECT_EQ(test::dkimVerify(signedMessage, *record, &detail), DkimVerdict::Pass) << detail << signedMessage;

  std::string changed = signedMessage;
  changed.replace(changed.find("Hello Bob"), 9, "Hello Bub");
  EXPECT_EQ(test::dkimVerify(changed, *record, &detail), DkimVerdict::Fail) << detail;

  // From is signed once more than it occurs: another From breaks the signature.
  std::string secondFrom = signedMessage;
  secondFrom.insert(secondFrom.find("From: Alice"), "From: mallory@evil.test\r\n");
  EXPECT_EQ(test::dkimVerify(secondFrom, *record, &detail), DkimVerdict::Fail) << detail;
}

INSTANTIATE_TEST_SUITE_P(Algorithms, DkimSign, testing::Values("RSA", "ED25519"));

TEST(DkimSign, FieldTagsAndFolding) {
  const SigningKey key = signingKey(newKeyPem("RSA"));
  auto field = signatureField(kMessage, key, 1767225600);
  ASSERT_TRUE(field) << field.error().text();
  for (std::string_view line : split(*field, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    EXPECT_LE(line.size(), kMaxSignatureLine) << line;
  }
  std::string unfolded;
  for (char c : *field) {
    if (c != '\r' && c != '\n' && c != '\t') unfolded += c;
  }
  EXPECT_THAT(unfolded, testing::HasSubstr("a=rsa-sha256;"));
  EXPECT_THAT(unfolded, testing::HasSubstr("c=relaxed/relaxed;"));
  EXPECT_THAT(unfolded, testing::HasSubstr("d=example.test;"));
  EXPECT_THAT(unfolded, testing::HasSubstr("s=postwick;"));
  EXPECT_THAT(unfolded, testing::HasSubstr("t=1767225600;"));
  EXPECT_THAT(unfolded, testing::HasSubstr("h=from:to:subject:date:message-id:mime-version:content-type:from;"));
  EXPECT_TRUE(field->ends_with("\r\n"));
}

TEST(DkimSign, WithoutKeyOrOnBadInputTheMessageGoesUnchanged) {
  KeySet keys;
  keys.add(signingKey(newKeyPem("ED25519")));
  EXPECT_EQ(keys.sign(kMessage, "other.test"), kMessage);
  EXPECT_EQ(keys.sign(kMessage, "EXAMPLE.test"), kMessage);  // domains match exactly

  test::LogCapture log;
  const std::string malformed = " folded start\r\n\r\nbody\r\n";
  EXPECT_EQ(keys.sign(malformed, "example.test"), malformed);
  EXPECT_TRUE(log.has("无法为域名 example.test 签名")) << testing::PrintToString(log.lines());
}

TEST(DkimKey, AcceptsRsa2048AndEd25519Only) {
  struct Case {
    std::string pem;
    bool ok;
    std::string error;  // a part of the error text
  };
  const Case cases[] = {
      {newKeyPem("RSA", 2048), true, ""},
      {newKeyPem("RSA", 3072), true, ""},
      {newKeyPem("ED25519"), true, ""},
      {newKeyPem("RSA", 1024), false, "RSA key of 1024 bits, at least 2048 needed"},
      {newKeyPem("EC"), false, "unsupported key type EC"},
      {newKeyPem("ED25519", 0, "AES-128-CBC"), false, "no usable private key"},  // encrypted: never prompts
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", false, "no usable private key"},
      {"", false, "no usable private key"},
  };
  for (const auto& c : cases) {
    auto key = parsePrivateKey(c.pem);
    EXPECT_EQ(bool(key), c.ok) << c.pem.substr(0, 40);
    if (!key) {
      EXPECT_THAT(key.error().text(), testing::HasSubstr(c.error));
    }
  }
}

TEST(DkimKey, LoadSigningKeyChecksNamesAndFile) {
  test::TempDir dir;
  test::writeFile(dir / "k.pem", newKeyPem("ED25519"));
  const std::string path = (dir / "k.pem").string();
  EXPECT_TRUE(loadSigningKey("example.test", "s1", path));
  EXPECT_THAT(loadSigningKey("example.test", "bad;sel", path).error().text(), testing::HasSubstr("invalid selector"));
  EXPECT_THAT(loadSigningKey("a..b", "s1", path).error().text(), testing::HasSubstr("invalid domain"));
  EXPECT_FALSE(loadSigningKey("example.test", "s1", (dir / "missing.pem").string()));
}

TEST(DkimKey, TxtRecordIsSplitInto255ByteStrings) {
  const std::string record = std::string(300, 'a') + std::string(300, 'b');
  EXPECT_EQ(txtStrings(record), "\"" + std::string(255, 'a') + "\" \"" + std::string(45, 'a') + std::string(210, 'b') +
                                    "\" \"" + std::string(90, 'b') + "\"");
  EXPECT_EQ(txtStrings("v=DKIM1"), "\"v=DKIM1\"");
}

TEST(DkimKey, GeneratedKeyIsRsa2048) {
  auto pem = generateRsaKeyPem();
  ASSERT_TRUE(pem);
  auto key = parsePrivateKey(*pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->algorithm, Algorithm::RsaSha256);
  EXPECT_EQ(EVP_PKEY_get_bits(key->pkey.get()), 2048);
}

}  // namespace
}  // namespace pw::dkim
