// IMAP date-time values ("17-Jul-1996 02:44:25 -0700"): INTERNALDATE in
// responses and the optional date of APPEND.
//
// Pure functions, independent of the machine's time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pw::imap {

// A point in time with the zone offset it is shown in.
struct DateTime {
  int64_t unixSeconds = 0;  // seconds since 1970-01-01T00:00:00Z
  int offsetMinutes = 0;    // east of UTC, -1439..1439
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// "dd-Mon-yyyy hh:mm:ss +zzzz" with the day padded by a space ("date-day-fixed").
std::string formatDateTime(const DateTime& t);
// Parses the unquoted form above (a day of one or two digits is accepted).
std::optional<DateTime> parseDateTime(std::string_view s);

// Month number 1..12 of "Jan".."Dec" (any letter case), 0 when none.
int monthFromName(std::string_view name);
const char* monthName(int month);

}  // namespace pw::imap
