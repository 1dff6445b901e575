/*
 * Converts between instants and civil dates in the proleptic Gregorian calendar, and formats or
 * parses the text forms declared in time.h. Every formatter first calls civil(), which shifts the
 * instant by the Time's own offset and splits it into date, clock and weekday. The output
 * therefore shows the zone the time was taken or written in. All constructors end in withOffset(),
 * which marks the value as non-zero. parseRFC3339 checks each field, then builds its result
 * through fromCivil, which subtracts the offset to get the instant.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace pw {

// H. Hinnant's algorithms.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls last; January and February belong to
  // the previous year. Traced for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080,
  // and 4*146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // This is the inverse of daysFromCivil. Adding 719468 moves day 0 to 0000-03-01, eras are
  // 400-year blocks of 146097 days, and the floor division keeps doe in 0..146096 for negative
  // days.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // mp counts months from March, so January and February (mp 10 and 11) belong to the next civil
  // year.
  y += m <= 2;
}

bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds toward negative infinity, unlike '/'. floorDiv(-1, 86400) is -1, so one second before the
// epoch becomes 23:59:59 of the previous day instead of a negative clock.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int daysIn(int y, int m) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kLen[m - 1];
}

// Seconds below a whole minute are dropped: -18000 gives "-05:00" with the colon and "-0500"
// without it.
std::string offsetText(int32_t offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60)
               : fmt::format("{}{:02}{:02}", sign, a / 3600, (a / 60) % 60);
}

// Nine zero-padded digits with the trailing zeros cut: 500000000 gives ".5", and 0 gives an empty
// string, so no dot appears.
std::string fraction(int32_t nsec) {
  if (nsec == 0) return {};
  std::string f = fmt::format(".{:09}", nsec);
  while (f.back() == '0') f.pop_back();
  return f;
}

// Reads exactly n decimal digits at pos. Returns false when they run past the end or any of them
// is not a digit, and then out may be partly written.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return local(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time Time::local(int64_t sec, int32_t nsec) {
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  // localtime_r resolves the offset in force at that instant, not the current one, together with
  // the zone's abbreviation.
  localtime_r(&tt, &tm);
  return withOffset(sec, nsec, static_cast<int32_t>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : "");
}

Time Time::withOffset(int64_t sec, int32_t nsec, int32_t offset, std::string zone) {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  // An unnamed zero offset is labelled "UTC". A non-zero offset keeps an empty name, which
  // formatPlain replaces with the numeric offset.
  t.zone = zone.empty() && offset == 0 ? "UTC" : std::move(zone);
  t.zero = false;
  return t;
}

Time Time::fromCivil(int year, int month, int day, int hour, int min, int secs, int32_t nsec, int32_t offset,
                     std::string zone) {
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The civil fields are local clock time, so subtracting the offset yields UTC: 10:00 at +05:30
  // (19800) is 04:30Z.
  int64_t s = days * kSecondsPerDay + hour * 3600 + min * 60 + secs - offset;
  return withOffset(s, nsec, offset, std::move(zone));
}

Civil civil(const Time& t) {
  int64_t local = t.sec + t.offset;
  int64_t days = floorDiv(local, kSecondsPerDay);
  int64_t rem = local - days * kSecondsPerDay;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // days % 7 is negative before the epoch; adding 11 keeps the sum positive and maps day 0 to 4,
  // Thursday, matching the order of kDays.
  int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return Civil{static_cast<int>(y),
               static_cast<int>(m),
               static_cast<int>(d),
               static_cast<int>(rem / 3600),
               static_cast<int>((rem / 60) % 60),
               static_cast<int>(rem % 60),
               wd};
}

std::string formatRFC3339(const Time& t) {
  Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", c.year, c.month, c.day, c.hour, c.min, c.sec,
                     t.offset == 0 ? std::string("Z") : offsetText(t.offset, true));
}

std::string formatRFC3339Nano(const Time& t) {
  Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", c.year, c.month, c.day, c.hour, c.min, c.sec,
                     fraction(t.nsec), t.offset == 0 ? std::string("Z") : offsetText(t.offset, true));
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return failf("parsing time \"{}\" as RFC 3339: invalid format", s); };
  int y, mo, d, h, mi, se;
  // Checks the fixed 19-character layout of date and time. s.size() < 20 also demands at least one
  // more character, for the zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  // The day is checked against the month's real length, so 2023-02-29 is refused while 2024-02-29
  // passes.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Each digit is weighted by a falling power of ten: ".25" gives 250000000. Digits after the
    // ninth are consumed but add nothing, since scale has reached 0.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nsec += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    // A dot with no digits after it is malformed.
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Only the exact "+hh:mm" form is accepted; pos + 3 >= s.size() guards the read of the colon.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Both "Z" and "+00:00" give offset 0 and the zone name "UTC".
  return Time::fromCivil(y, mo, d, h, mi, se, nsec, offset, offset == 0 ? "UTC" : "");
}

std::string formatRFC1123Z(const Time& t) {
  Civil c = civil(t);
  // weekday 0 is Sunday and month 1 is January, matching the order of both arrays.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kDays[c.weekday], c.day, kMonths[c.month - 1], c.year,
                     c.hour, c.min, c.sec, offsetText(t.offset, false));
}

std::string formatPlain(const Time& t) {
  Civil c = civil(t);
  std::string off = offsetText(t.offset, false);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", c.year, c.month, c.day, c.hour, c.min, c.sec,
                     fraction(t.nsec), off, t.zone.empty() ? off : t.zone);
}

}  // namespace pw
