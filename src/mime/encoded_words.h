// RFC 2047 encoded words in header values ("=?utf-8?B?5L2g5aW9?=").
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::mime {

// Decodes the encoded words of an unfolded header value into UTF-8.
// - A word is "=?" charset ["*" language] "?" B|Q "?" text "?="; white space
//   between two adjacent words is dropped, and adjacent words of one charset
//   are converted together, so a character split across them survives.
// - A malformed word (bad base64 or hex) is kept as written.
// - Bytes outside words that are not valid UTF-8 are read in `fallbackCharset`
//   when one is given and known, otherwise they become U+FFFD.
// Fails only when a word names a charset that no converter knows (the
// unknown-charset error of charset.h).
Result<std::string> decodeEncodedWords(std::string_view value, std::string_view fallbackCharset = {});

}  // namespace pw::mime
