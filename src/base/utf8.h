// UTF-8: decoding one sequence, validation, encoding a scalar value. Pure and
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pw {

// Decodes the UTF-8 sequence at s[pos]. Returns its length (1..4) and sets
// `rune`; returns 0 when the bytes there are not a valid, shortest-form
// sequence of a scalar value.
std::size_t decodeRune(std::string_view s, std::size_t pos, char32_t& rune);

bool isValidUtf8(std::string_view s);

// Appends the UTF-8 form of the scalar value `rune`.
void appendRune(std::string& out, char32_t rune);

}  // namespace pw
