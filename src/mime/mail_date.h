// Dates of message headers in the two RFC 1123 layouts that the intake reads.
//
//   numeric zone:      "Mon, 02 Jan 2006 15:04:05 -0700"
//   zone abbreviation: "Mon, 02 Jan 2006 15:04:05 MST"
//
// Strict in form: a three-letter day name and comma, a two-digit day, a
// three-letter month, a four-digit year, hh:mm:ss (the hour may have one digit,
// a fraction of a second may follow), then the zone, and nothing after it; a
// run of spaces counts as one space; names compare without case.
// Zones: a numeric zone is taken as written. An abbreviation is taken with the
// local zone's offset when the local zone uses that abbreviation at that time,
// "UTC" and "GMT" mean offset 0 ("GMT+3" and "+03": 3 hours), any other
// abbreviation of three to five capitals gives offset 0 and keeps its name.
//
// Pure apart from reading the local zone (thread-safe).
#pragma once

#include <optional>
#include <string_view>

#include "base/time.h"

namespace pw::mime {

std::optional<Time> parseRFC1123Z(std::string_view s);
std::optional<Time> parseRFC1123(std::string_view s);

// The numeric layout, then the abbreviation layout.
std::optional<Time> parseMessageDate(std::string_view s);

}  // namespace pw::mime
