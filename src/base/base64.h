// Base64 as the mail protocols carry it in SASL exchanges (RFC 4648 section
// 4): the standard alphabet, "=" padding required, nothing else allowed (no
// line breaks, no blanks). MIME's encoded words are lenient about padding
// and decode on their own (mime/encoded_words.cpp).
//
// Pure functions, thread-safe; safe on any input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pw {

// The bytes `text` encodes; nullopt when it is not strict base64 (a length
// that is not a multiple of 4, a character outside the alphabet, padding
// anywhere but at the end of the last group).
std::optional<std::string> decodeBase64(std::string_view text);

// `bytes` in base64, padded.
std::string encodeBase64(std::string_view bytes);

// The value of one alphabet character, -1 for any other byte.
int base64Value(char c);

}  // namespace pw
