/*
 * Formats and parses IMAP date-time strings. formatDateTime shifts the UTC instant by its offset
 * and splits it into calendar fields. parseDateTime checks a fixed layout field by field and
 * converts the result back to UTC. The kMonths table is shared by these functions, monthFromName
 * and monthName.
 */
#include "imap/protocol/date_time.h"

#include <fmt/format.h>

#include <cctype>

#include "base/time.h"

namespace pw::imap {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly n ASCII digits starting at pos into out. It fails if they run past the end or any
// of them is not a digit, leaving out partly filled.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

int monthFromName(std::string_view name) {
  if (name.size() != 3) return 0;
  for (int i = 0; i < 12; ++i) {
    bool same = true;
    // Compares all three letters case-insensitively, so "JUL" and "jul" both give 7.
    for (int j = 0; j < 3; ++j) {
      if (std::tolower(static_cast<unsigned char>(name[j])) !=
          std::tolower(static_cast<unsigned char>(kMonths[i][j]))) {
        same = false;
      }
    }
    if (same) return i + 1;
  }
  return 0;
}

const char* monthName(int month) { return kMonths[(month - 1 + 12) % 12]; }

std::string formatDateTime(const DateTime& t) {
  const int64_t local = t.unixSeconds + int64_t{t.offsetMinutes} * 60;
  // Integer division truncates toward zero, so a negative local time is moved back a day: -1 gives
  // days -1 and secs 86399, the last second of the previous day.
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civilFromDays(days, y, m, d);
  const int off = t.offsetMinutes < 0 ? -t.offsetMinutes : t.offsetMinutes;
  // The day is space-padded to width two and the year zero-padded to four digits. The offset is
  // printed as sign, hours and minutes of its absolute value: -420 minutes gives "-0700".
  return fmt::format("{:>2}-{}-{:04} {:02}:{:02}:{:02} {}{:02}{:02}", d, kMonths[m - 1], y, secs / 3600, secs / 60 % 60,
                     secs % 60, t.offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
}

std::optional<DateTime> parseDateTime(std::string_view s) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, the day being " d", "d" or "dd".
  if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  std::size_t dash = s.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 2) return std::nullopt;
  int day = 0;
  if (!digits(s, 0, dash, day)) return std::nullopt;
  s.remove_prefix(dash + 1);
  // After the day and dash exactly 23 bytes must remain, "Mon-yyyy hh:mm:ss +zzzz", so each field
  // is then read at a fixed index.
  if (s.size() != 3 + 1 + 4 + 1 + 8 + 1 + 5) return std::nullopt;
  const int month = monthFromName(s.substr(0, 3));
  int year = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
  if (month == 0 || s[3] != '-' || !digits(s, 4, 4, year) || s[8] != ' ' || !digits(s, 9, 2, hh) || s[11] != ':' ||
      !digits(s, 12, 2, mm) || s[14] != ':' || !digits(s, 15, 2, ss) || s[17] != ' ' ||
      (s[18] != '+' && s[18] != '-') || !digits(s, 19, 2, zh) || !digits(s, 21, 2, zm)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // kDays allows 29 for February and the leap-year test rejects it in other years; a seconds value
  // of 60 is accepted.
  if (day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !isLeapYear(year)) || hh > 23 || mm > 59 ||
      ss > 60 || zh > 23 || zm > 59) {
    return std::nullopt;
  }
  DateTime t;
  t.offsetMinutes = (zh * 60 + zm) * (s[18] == '-' ? -1 : 1);
  // The wall-clock time becomes UTC by subtracting the offset: 02:44:25 at -0700 becomes 09:44:25
  // UTC.
  t.unixSeconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hh * 3600 +
                  mm * 60 + ss - int64_t{t.offsetMinutes} * 60;
  return t;
}

}  // namespace pw::imap
