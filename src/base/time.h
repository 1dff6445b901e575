// Points in time that keep their zone offset, and their text forms.
//
// A Time is an instant (seconds and nanoseconds since the Unix epoch) plus the
// zone offset (and, when known, the zone's abbreviation) it was taken or
// written in. Formatting uses that offset, so a date read from a message or a
// mailbox file is written back in its own zone.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pw {

struct Time {
  int64_t sec = 0;     // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;    // 0 .. 999'999'999
  int32_t offset = 0;  // zone offset, seconds east of UTC
  std::string zone;    // abbreviation ("UTC", "CST"), empty when unknown
  bool zero = true;    // the zero time: no instant at all

  // The current time in the local zone.
  static Time now();
  // The instant sec/nsec expressed in the local zone.
  static Time local(int64_t sec, int32_t nsec = 0);
  // The instant sec/nsec expressed with a fixed offset (zone "UTC" when 0 and no name given).
  static Time withOffset(int64_t sec, int32_t nsec, int32_t offset, std::string zone = {});
  // The instant given as a civil date and time in a zone of the given offset.
  static Time fromCivil(int year, int month, int day, int hour, int min, int secs, int32_t nsec, int32_t offset,
                        std::string zone = {});

  bool isZero() const { return zero; }
  int64_t unixNanos() const { return sec * 1'000'000'000 + nsec; }
  // Instants compare without regard to their zones.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec == b.sec && a.nsec == b.nsec && a.zero == b.zero;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

// The proleptic Gregorian calendar: days since 1970-01-01 of a date and
// back (month 1-12), and leap years.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);
bool isLeapYear(int64_t year);

// Civil fields of a time in its own zone.
struct Civil {
  int year, month, day, hour, min, sec, weekday;  // weekday 0 = Sunday
};
Civil civil(const Time& t);

// 2006-01-02T15:04:05Z07:00 ("Z" for a zero offset).
std::string formatRFC3339(const Time& t);
// As formatRFC3339 with the fraction of a second when it is not zero, trailing zeros dropped.
std::string formatRFC3339Nano(const Time& t);
// Parses RFC 3339 with an optional fraction; the offset is kept.
Result<Time> parseRFC3339(std::string_view s);
// Mon, 02 Jan 2006 15:04:05 -0700 (RFC 1123 with a numeric zone).
std::string formatRFC1123Z(const Time& t);
// 2006-01-02 15:04:05.999999999 -0700 MST: a time printed as a plain value. Without a zone
// name the numeric offset is printed twice.
std::string formatPlain(const Time& t);

}  // namespace pw
