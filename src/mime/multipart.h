// Splitting the body of a multipart entity into its parts (RFC 2046 5.1).
//
// Trusts nothing in the input; bounds the number of parts to `maxParts`.
// Only the given boundary is looked for, so nested multiparts stay inside
// their part, unparsed. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw::mime {

struct MultipartSplit {
  // The parts in order, each from after its delimiter line to before the line
  // break that precedes the next delimiter. They point into the split body.
  std::vector<std::string_view> parts;
  // Set when the structure is broken: the parts above are those that were
  // complete before the break.
  std::optional<Error> error;
};

// Splits `body` at the delimiter lines of `boundary`: "--" boundary (a part
// follows) and "--" boundary "--" (the end), each optionally followed by
// spaces or tabs. The preamble before the first delimiter and the epilogue
// after the last are dropped. Errors (texts as logged):
//   "multipart: missing closing boundary"  the data end before the closing
//                                          delimiter; the unterminated part is dropped
//   "multipart: too many parts"            more than `maxParts` parts
// An empty boundary is the caller's to refuse.
MultipartSplit splitMultipart(std::string_view body, std::string_view boundary, std::size_t maxParts);

}  // namespace pw::mime
