/*
 * Parses message dates of the form "Day, DD Mon YYYY hh:mm:ss zone" into Time values. Cursor
 * consumes the text piece by piece. parseCommon reads and range-checks everything from the weekday
 * to the space after the seconds into Fields. parseRFC1123Z then takes a numeric offset.
 * parseRFC1123 takes "UTC" or a zone abbreviation, which it resolves through the process's local
 * zone with localtime_r, and otherwise reads a GMT-style hour offset.
 */
#include "mime/mail_date.h"

#include <array>
#include <ctime>
#include <string>
#include <vector>

#include "base/text.h"

namespace pw::mime {

namespace {

// Matched on their first three letters, ignoring case; the weekday is required but never checked
// against the date.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// A cursor over the text being parsed.
struct Cursor {
  std::string_view s;

  // Matches a three-letter prefix, so "Monday," reads as "Mon" and then fails at the ',' that must
  // follow.
  bool lookup(const auto& names, int& index) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (s.size() >= 3 && equalFold(s.substr(0, 3), names[i])) {
        index = static_cast<int>(i);
        s.remove_prefix(3);
        return true;
      }
    }
    return false;
  }
  // A layout space: at least one space in the text, all of them consumed.
  bool space() {
    if (!s.empty() && s.front() != ' ') return false;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return true;
  }
  bool literal(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  // One or two digits, or exactly two when `fixed`.
  bool number(bool fixed, int& out) {
    if (!isDigit(s, 0)) return false;
    if (!isDigit(s, 1)) {
      if (fixed) return false;
      out = s[0] - '0';
      s.remove_prefix(1);
      return true;
    }
    out = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return true;
  }
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  int32_t nsec = 0;
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(int y, int m) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kLen[m - 1];
}

// Everything up to and including the seconds and the space before the zone.
bool parseCommon(Cursor& c, Fields& f) {
  int ignored;
  if (!c.lookup(kDays, ignored) || !c.literal(',') || !c.space()) return false;
  if (!c.number(true, f.day) || !c.space()) return false;
  if (!c.lookup(kMonths, f.month) || !c.space()) return false;
  ++f.month;
  if (c.s.size() < 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (!isDigit(c.s, static_cast<std::size_t>(i))) return false;
    f.year = f.year * 10 + (c.s[static_cast<std::size_t>(i)] - '0');
  }
  c.s.remove_prefix(4);
  if (!c.space() || !c.number(false, f.hour) || f.hour > 23) return false;
  if (!c.literal(':') || !c.number(true, f.min) || f.min > 59) return false;
  if (!c.literal(':') || !c.number(true, f.sec) || f.sec > 59) return false;
  // Fraction digits fill from tenths of a second downward: ".5" adds 500000000 ns and ".123" adds
  // 123000000; a tenth digit is refused.
  if (c.s.size() >= 2 && (c.s[0] == '.' || c.s[0] == ',') && isDigit(c.s, 1)) {
    std::size_t n = 1;
    int64_t scale = 100'000'000;
    while (isDigit(c.s, n)) {
      if (n > 9) return false;  // more than nanoseconds
      f.nsec += static_cast<int32_t>((c.s[n] - '0') * scale);
      scale /= 10;
      ++n;
    }
    c.s.remove_prefix(n);
  }
  // The day is checked only once the year is known, so 29 February fails in a year divisible by
  // 100 but not by 400.
  if (f.day < 1 || f.day > daysIn(f.year, f.month)) return false;
  return c.space();
}

// The wall-clock fields counted as if they were UTC; subtracting a zone's offset gives the
// instant.
int64_t civilAsUtc(const Fields& f) { return Time::fromCivil(f.year, f.month, f.day, f.hour, f.min, f.sec, 0, 0).sec; }

struct LocalZone {
  std::string name;
  int32_t offset;
};

LocalZone localAt(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  return LocalZone{tm.tm_zone != nullptr ? tm.tm_zone : "", static_cast<int32_t>(tm.tm_gmtoff)};
}

// The offset of the local zone's use of `name` near the given civil time:
// first a use in effect at that time, else any use of the name nearby.
std::optional<int32_t> localOffsetFor(std::string_view name, int64_t civilUtc) {
  constexpr int64_t kHalfYear = 182 * 86400;
  std::vector<LocalZone> zones;
  // The name is looked for at the date and half a year either side of it, so both names of a zone
  // with summer time are seen.
  for (int64_t probe : {civilUtc, civilUtc - kHalfYear, civilUtc + kHalfYear}) {
    LocalZone z = localAt(probe);
    if (z.name == name) zones.push_back(std::move(z));
  }
  // Each offset found is checked at civil minus that offset, the instant the wall time would
  // denote, and the first whose name matches there wins. If none is confirmed, the first name
  // match is used.
  for (const LocalZone& z : zones) {
    const LocalZone actual = localAt(civilUtc - z.offset);
    if (actual.name == name) return actual.offset;
  }
  if (!zones.empty()) return zones.front().offset;
  return std::nullopt;
}

// The local zone's name when it has this offset at this instant, else "".
std::string localNameIfOffset(int64_t unix, int32_t offset) {
  LocalZone z = localAt(unix);
  return z.offset == offset ? z.name : std::string();
}

// "+hh" style offsets after GMT or alone: sign, digits up to 23.
std::size_t signedOffsetLength(std::string_view v) {
  // Returns the length of the sign and digits when their value is at most 23, and 0 otherwise:
  // "+3" gives 2, "-07" gives 3, "+24" gives 0. The million cap keeps long digit runs from
  // overflowing.
  if (v.empty() || (v[0] != '+' && v[0] != '-')) return 0;
  std::size_t i = 1;
  int64_t x = 0;
  while (isDigit(v, i)) {
    x = x * 10 + (v[i] - '0');
    if (x > 1'000'000) return 0;
    ++i;
  }
  if (i == 1 || x > 23) return 0;
  return i;
}

// Length of a zone abbreviation at the start of `v`, 0 when there is none.
std::size_t zoneNameLength(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST") return 4;
  if (v.substr(0, 3) == "GMT") return 3 + signedOffsetLength(v.substr(3));
  if (v[0] == '+' || v[0] == '-') return signedOffsetLength(v);
  std::size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  // Accepts any three capitals, four ending in 'T' or "WITA", and five ending in 'T'; six or more
  // give 0.
  switch (upper) {
    case 3: return 3;
    case 4: return v[3] == 'T' || v.substr(0, 4) == "WITA" ? 4 : 0;
    case 5: return v[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

}  // namespace

std::optional<Time> parseRFC1123Z(std::string_view s) {
  Cursor c{s};
  Fields f;
  if (!parseCommon(c, f)) return std::nullopt;
  // The rest must be exactly a sign and four digits: "-0730" gives -(7*3600 + 30*60) = -27000, so
  // the instant is the civil time plus 27000 seconds.
  if (c.s.size() != 5 || (c.s[0] != '+' && c.s[0] != '-')) return std::nullopt;
  if (!isDigit(c.s, 1) || !isDigit(c.s, 2) || !isDigit(c.s, 3) || !isDigit(c.s, 4)) return std::nullopt;
  const int hh = (c.s[1] - '0') * 10 + (c.s[2] - '0');
  const int mm = (c.s[3] - '0') * 10 + (c.s[4] - '0');
  if (hh > 24 || mm > 60) return std::nullopt;
  const int32_t offset = (hh * 3600 + mm * 60) * (c.s[0] == '-' ? -1 : 1);
  const int64_t unix = civilAsUtc(f) - offset;
  return Time::withOffset(unix, f.nsec, offset, localNameIfOffset(unix, offset));
}

std::optional<Time> parseRFC1123(std::string_view s) {
  Cursor c{s};
  Fields f;
  if (!parseCommon(c, f)) return std::nullopt;
  const int64_t civil = civilAsUtc(f);
  if (c.s.size() >= 3 && c.s.substr(0, 3) == "UTC") {
    if (c.s.size() != 3) return std::nullopt;
    return Time::withOffset(civil, f.nsec, 0, "UTC");
  }
  const std::size_t n = zoneNameLength(c.s);
  // The whole remainder must be one zone name: for "GMT+24", zoneNameLength covers only "GMT", so
  // the date is refused here.
  if (n == 0 || n != c.s.size()) return std::nullopt;
  const std::string name(c.s);
  if (std::optional<int32_t> local = localOffsetFor(name, civil)) {
    return Time::withOffset(civil - *local, f.nsec, *local, name);
  }
  // An hour offset written as a name ("GMT+3", "-07") means that offset.
  int32_t offset = 0;
  // std::stoi cannot throw here, since zoneNameLength has checked a sign and digits up to 23.
  // "GMT+3" gives 10800, so the instant is civil minus 10800; "GMT" alone and any other unresolved
  // name such as "XYZ" get offset 0 and keep the name.
  if (name.size() > 3 && name.starts_with("GMT")) offset = std::stoi(name.substr(3)) * 3600;
  if (name[0] == '+' || name[0] == '-') offset = std::stoi(name) * 3600;
  return Time::withOffset(civil - offset, f.nsec, offset, name);
}

std::optional<Time> parseMessageDate(std::string_view s) {
  if (std::optional<Time> t = parseRFC1123Z(s)) return t;
  return parseRFC1123(s);
}

}  // namespace pw::mime
