// Durations as the configuration writes them: a decimal number and one unit
// letter, "s", "m", "h" or "d" ("2s", "15m", "1h", "5d"), and lists of them
// separated by commas ("1m, 5m, 15m").
//
// Trusts nothing in the text: the number is bounded (kMaxDuration) before it
// is multiplied, and anything else (a sign, a fraction, a missing or unknown
// unit, white space between number and unit, an empty list entry) is an
// error. Pure and thread-safe.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw::config {

// The longest duration accepted: ten years.
inline constexpr std::chrono::seconds kMaxDuration = std::chrono::hours(24 * 3650);

// One duration, surrounding white space ignored. Zero is refused: no setting
// that takes a duration means anything with it. Errors name the text:
// "时长 \"5x\" 无效: 单位必须是 s、m、h 或 d".
Result<std::chrono::seconds> parseDuration(std::string_view text);

// A comma-separated list of at least one duration, in order.
Result<std::vector<std::chrono::seconds>> parseDurationList(std::string_view text);

}  // namespace pw::config
