// A text in double quotes, escaped the way the system's error texts show a
// name that came from a message (Go's %q): printable characters as they are,
// \" and \\ escaped, control characters and bytes that are not valid UTF-8 as
// escapes (\n, \x01, \u0085, ...). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace pw::mime {

std::string quote(std::string_view s);

}  // namespace pw::mime
