// Message data on its way out (RFC 5321 sections 4.5.2 and 2.3.8), as a push
// encoder free of I/O.
//
// Two changes, nothing else: a line feed not preceded by a carriage return
// goes out as CR LF (receivers refuse bare LF, and a bare LF line end is the
// raw material of "SMTP smuggling"), and a "." at the start of a line is
// doubled. A line starts at the beginning of the data and after every line
// feed. A bare CR not followed by LF is message text and passes unchanged.
//
// The encoder keeps its place between calls, so the data may be split
// anywhere and gives the same output.
#pragma once

#include <string>
#include <string_view>

namespace pw::smtp {

class DotEncoder {
 public:
  // Appends the wire form of `in` to `out`.
  void encode(std::string_view in, std::string& out);
  // Appends the end of the data to `out`: CR LF when the data did not end
  // with a line end, then ".\r\n". The encoder is then back at its start.
  void finish(std::string& out);

 private:
  bool lineStart_ = true;  // the next byte starts a line
  bool afterCr_ = false;   // the last byte was a CR
};

}  // namespace pw::smtp
