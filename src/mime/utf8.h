// UTF-8 validation and repair (internal to src/mime). Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pw::mime::detail {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes the UTF-8 sequence at s[pos]. Returns its length (1..4) and sets
// `rune`; returns 0 when the bytes there are not a valid, shortest-form
// sequence of a scalar value.
std::size_t decodeRune(std::string_view s, std::size_t pos, char32_t& rune);

bool isValidUtf8(std::string_view s);

// Appends `s` to `out` with every byte that does not belong to a valid
// sequence replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view s);
std::string validUtf8(std::string_view s);

void appendRune(std::string& out, char32_t rune);

}  // namespace pw::mime::detail
