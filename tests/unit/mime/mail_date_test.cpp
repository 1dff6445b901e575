// Message dates in the two RFC 1123 layouts.
#include "mime/mail_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pw::mime {
namespace {

// Sets TZ for one test and restores it, so no test depends on the machine's zone.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(MailDate, NumericZone) {
  ScopedTz tz("UTC0");
  struct Case {
    const char* in;
    const char* rfc3339;
  };
  const Case cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 -0700", "2006-01-02T15:04:05-07:00"},
      {"Tue, 10 Dec 2024 08:30:00 +0800", "2024-12-10T08:30:00+08:00"},
      {"Sun, 29 Feb 2004 00:00:00 +0000", "2004-02-29T00:00:00Z"},
      {"mon, 02 JAN 2006 15:04:05 +0130", "2006-01-02T15:04:05+01:30"},  // names without case
      {"Mon,  02  Jan 2006   5:04:05 +0000", "2006-01-02T05:04:05Z"},    // runs of spaces, one-digit hour
      {"Fri, 02 Jan 2006 15:04:05.250 +0000", "2006-01-02T15:04:05Z"},   // a fraction; weekday not checked
  };
  for (const Case& c : cases) {
    std::optional<Time> t = parseMessageDate(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.rfc3339) << c.in;
  }
  EXPECT_EQ(parseMessageDate("Fri, 02 Jan 2006 15:04:05.250 +0000")->nsec, 250'000'000);
  EXPECT_EQ(parseMessageDate("Mon, 02 Jan 2006 15:04:05 -0700")->sec, 1136239445);
}

TEST(MailDate, RejectedForms) {
  ScopedTz tz("UTC0");
  for (const char* bad : {
           "Mon, 02 Jan 2006 15:04:05 -0700 (PDT)",  // trailing comment
           "Mon, 2 Jan 2006 15:04:05 -0700",         // one-digit day
           "02 Jan 2006 15:04:05 -0700",             // no day name
           "Mon, 02 Jan 06 15:04:05 -0700",          // two-digit year
           "Mon, 31 Feb 2006 15:04:05 -0700",        // no such day
           "Mon, 02 Jan 2006 24:00:00 -0700",
           "Mon, 02 Jan 2006 15:04:60 -0700",
           "Mon, 02 Jan 2006 15:04 -0700",
           "Mon, 02 Jan 2006 15:04:05 -07:00",
           "Mon, 02 Jan 2006 15:04:05 pdt",
           "Mon, 02 Jan 2006 15:04:05 EASTERN",
           "Mon, 02 Jan 2006 15:04:05",
           "Mon,02 Jan 2006 15:04:05 -0700",
           "",
       }) {
    EXPECT_FALSE(parseMessageDate(bad)) << bad;
  }
}

TEST(MailDate, ZoneAbbreviations) {
  ScopedTz tz("CST-8");  // a local zone named CST, eight hours east
  struct Case {
    const char* in;
    const char* rfc3339;
    const char* zone;
  };
  const Case cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 CST", "2006-01-02T15:04:05+08:00", "CST"},  // the local zone's name
      {"Mon, 02 Jan 2006 15:04:05 UTC", "2006-01-02T15:04:05Z", "UTC"},
      {"Mon, 02 Jan 2006 15:04:05 GMT", "2006-01-02T15:04:05Z", "GMT"},
      {"Mon, 02 Jan 2006 15:04:05 PDT", "2006-01-02T15:04:05Z", "PDT"},  // unknown here: offset 0, name kept
      {"Mon, 02 Jan 2006 15:04:05 GMT+3", "2006-01-02T15:04:05+03:00", "GMT+3"},
      {"Mon, 02 Jan 2006 15:04:05 CEST", "2006-01-02T15:04:05Z", "CEST"},
      {"Mon, 02 Jan 2006 15:04:05 -07", "2006-01-02T15:04:05-07:00", "-07"},
  };
  for (const Case& c : cases) {
    std::optional<Time> t = parseMessageDate(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.rfc3339) << c.in;
    EXPECT_EQ(t->zone, c.zone) << c.in;
  }
  // A numeric zone equal to the local offset takes the local zone's name.
  EXPECT_EQ(parseMessageDate("Mon, 02 Jan 2006 15:04:05 +0800")->zone, "CST");
}

}  // namespace
}  // namespace pw::mime
