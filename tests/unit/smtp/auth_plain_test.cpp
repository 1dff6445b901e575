#include "smtp/server/auth_plain.h"

#include <gtest/gtest.h>

namespace pw::smtp {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  for (int i = 0; i < 20; ++i) {
    auto decoded = decodeBase64(encodeBase64(data));
    ASSERT_TRUE(decoded) << i;
    EXPECT_EQ(*decoded, data);
    data.push_back(static_cast<char>(i * 37));
  }
  EXPECT_EQ(encodeBase64(std::string("\0u\0p", 4)), "AHUAcA==");
}

TEST(Base64, RefusesMalformed) {
  for (std::string bad : {"A", "AAA", "AA=A", "A===", "AA==AAAA", "AA AA", "AA\nA", "====", "AAA*"}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

TEST(PlainResponse, Fields) {
  auto c = decodePlainResponse(encodeBase64(std::string("\0alice\0secret", 13)));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identity, "");
  EXPECT_EQ(c->username, "alice");
  EXPECT_EQ(c->password, "secret");

  c = decodePlainResponse(encodeBase64(std::string("bob\0alice\0", 10)));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->identity, "bob");
  EXPECT_EQ(c->username, "alice");
  EXPECT_EQ(c->password, "");
}

TEST(PlainResponse, Refusals) {
  EXPECT_EQ(decodePlainResponse("not base64!").error().code(), 501);
  EXPECT_EQ(decodePlainResponse(encodeBase64("alice")).error().code(), 501);
  EXPECT_EQ(decodePlainResponse(encodeBase64(std::string("a\0b", 3))).error().code(), 501);
  EXPECT_EQ(decodePlainResponse(encodeBase64(std::string("a\0b\0c\0d", 7))).error().code(), 501);
  EXPECT_EQ(decodePlainResponse("").error().code(), 501);
}

}  // namespace
}  // namespace pw::smtp
