// UTF-8 validation and repair (internal to src/mime). Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace pw::mime::detail {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

using pw::appendRune;
using pw::decodeRune;  // base/utf8.h
using pw::isValidUtf8;

// Appends `s` to `out` with every byte that does not belong to a valid
// sequence replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view s);
std::string validUtf8(std::string_view s);

}  // namespace pw::mime::detail
