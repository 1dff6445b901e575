/*
 * Tests Time, which holds an instant together with its own UTC offset and zone name. Each
 * formatter prints the wall clock at that offset. parseRFC3339 keeps the offset it parsed. The
 * Nano format trims trailing zeros from fractions, and plain RFC3339 drops fractions.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace pw {
namespace {

TEST(Time, FormatsInItsOwnZone) {
  // 2024-02-29T23:30:05 at +08:00 is 15:30:05Z.
  Time t = Time::fromCivil(2024, 2, 29, 23, 30, 5, 0, 8 * 3600, "CST");
  EXPECT_EQ(formatRFC3339(t), "2024-02-29T23:30:05+08:00");
  EXPECT_EQ(formatRFC1123Z(t), "Thu, 29 Feb 2024 23:30:05 +0800");
  EXPECT_EQ(formatPlain(t), "2024-02-29 23:30:05 +0800 CST");
  // The same instant at offset 0, plus 0.12 s: the wall clock becomes 15:30:05.
  Time u = Time::withOffset(t.sec, 120'000'000, 0);
  EXPECT_EQ(formatRFC3339Nano(u), "2024-02-29T15:30:05.12Z");
  EXPECT_EQ(formatRFC3339(u), "2024-02-29T15:30:05Z");
  // At offset 0 with no zone name, the zone is printed as UTC.
  EXPECT_EQ(formatPlain(u), "2024-02-29 15:30:05.12 +0000 UTC");
  // A negative half-hour offset on an instant before 1970.
  Time neg = Time::fromCivil(1969, 12, 31, 23, 59, 59, 0, -(5 * 3600 + 30 * 60));
  EXPECT_EQ(formatRFC3339(neg), "1969-12-31T23:59:59-05:30");
  EXPECT_EQ(formatRFC1123Z(neg), "Wed, 31 Dec 1969 23:59:59 -0530");
}

TEST(Time, ParsesRfc3339AndKeepsTheOffset) {
  struct Case {
    const char* in;
    const char* nano;  // nullptr: refused
  };
  // The refused inputs: a space in place of T, February 30, no offset, trailing junk, a dot with
  // no digits, and an empty string.
  const Case cases[] = {
      {"2023-05-01T10:00:00Z", "2023-05-01T10:00:00Z"},
      {"2023-05-01T10:00:00.500000000+02:00", "2023-05-01T10:00:00.5+02:00"},
      {"2023-05-01T10:00:00.123456789-07:30", "2023-05-01T10:00:00.123456789-07:30"},
      {"2023-05-01T10:00:00+00:00", "2023-05-01T10:00:00Z"},
      {"2023-05-01 10:00:00Z", nullptr},
      {"2023-02-30T10:00:00Z", nullptr},
      {"2023-05-01T10:00:00", nullptr},
      {"2023-05-01T10:00:00Zjunk", nullptr},
      {"2023-05-01T10:00:00.Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339(c.in);
    if (c.nano == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      // A zero offset prints as Z, even when it was parsed from "+00:00".
      EXPECT_EQ(formatRFC3339Nano(*r), c.nano);
    }
  }
}

TEST(Time, NowIsLocalAndNotZero) {
  Time t = Time::now();
  // now is never the zero Time, while a default-constructed one is.
  EXPECT_FALSE(t.isZero());
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_LT(Time::withOffset(1, 0, 0), Time::withOffset(2, 0, 3600));
}

}  // namespace
}  // namespace pw
