/*
 * Tests encodeBase64 and decodeBase64: round trips at every length from 0 to 19, padded standard
 * output, and strict decoding that refuses bad lengths, padding in the wrong place, foreign
 * characters, whitespace and data after padding.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace pw {
namespace {

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  for (int i = 0; i < 20; ++i) {
    auto decoded = decodeBase64(encodeBase64(data));
    ASSERT_TRUE(decoded) << i;
    EXPECT_EQ(*decoded, data);
    // i * 37 is narrowed to char, so the appended bytes spread over the whole byte range.
    data.push_back(static_cast<char>(i * 37));
  }
  EXPECT_EQ(encodeBase64(std::string("\0u\0p", 4)), "AHUAcA==");
  EXPECT_EQ(encodeBase64(std::string("\0alice\0secret", 13)), "AGCosOOtRXHhM2JgsP==");
  EXPECT_EQ(decodeBase64("AGCosOOtRXHhM2JgsP==").value(), std::string("\0alice\0secret", 13));
  EXPECT_EQ(decodeBase64("").value(), "");
}

TEST(Base64, RefusesMalformed) {
  for (std::string bad : {"A", "AAA", "AA=A", "AB=C", "A===", "AB*=", "AA==AAAA", "QQ==QQ==", "AA AA", "AA\nA",
                          "QUJD\n", "====", "AAA*"}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

}  // namespace
}  // namespace pw
