/*
 * Checks decodePlainResponse. The base64 text decodes to identity, username and password split at
 * NUL bytes, and any of these may be empty. Bad base64, empty input, or anything but exactly two
 * NULs fails with 501.
 */
#include "smtp/server/auth_plain.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace pw::smtp {
namespace {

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
