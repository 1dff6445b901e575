// The header block of a message or of a MIME part.
//
// Trusts nothing in the input; bounds the block to kMaxHeaderBytes.
// The block ends at the first empty line, which is consumed, or at the first
// line that is neither a field ("Name: value") nor a continuation of one,
// which is kept as the first line of the body (so text sent without any header
// is not lost). Line endings may be CRLF or a bare LF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw::mime {

struct HeaderField {
  std::string name;   // as written
  std::string value;  // unfolded (line breaks removed), outer white space trimmed, still encoded
};

class Header {
 public:
  Header() = default;

  // Reads the header block at the start of `data`. `bodyStart` receives the
  // offset where the body begins. Fails with "message: header exceeds maximum
  // size" when the block is longer than kMaxHeaderBytes.
  static Result<Header> parse(std::string_view data, std::size_t& bodyStart);

  // The first field with this name (ASCII case-insensitive), or nullptr.
  const HeaderField* find(std::string_view name) const;
  const std::vector<HeaderField>& fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace pw::mime
