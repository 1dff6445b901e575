/*
 * Splits a multipart body into views of its parts by scanning it line by line for delimiters of
 * one boundary. classify judges each line with its CR removed. An open delimiter closes the
 * current part, using partEnd, and starts a new one after the delimiter line; a close delimiter
 * closes the current part and ends the split. Text before the first delimiter is never kept,
 * because inPart starts false.
 */
#include "mime/multipart.h"

namespace pw::mime {

namespace {

enum class Delimiter { None, Open, Close };

std::string_view skipWsp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Example with boundary "b": "--b" and "--b \t" are Open, "--b--" is Close, "--bx" and "--b-" are
// None.
Delimiter classify(std::string_view line, std::string_view boundary) {
  if (line.size() < boundary.size() + 2 || line[0] != '-' || line[1] != '-' ||
      line.substr(2, boundary.size()) != boundary) {
    return Delimiter::None;
  }
  std::string_view rest = line.substr(2 + boundary.size());
  if (skipWsp(rest).empty()) return Delimiter::Open;
  if (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-' && skipWsp(rest.substr(2)).empty()) {
    return Delimiter::Close;
  }
  return Delimiter::None;
}

// The end of a part whose next delimiter line starts at `lineStart`: the line
// break before the delimiter belongs to the delimiter.
std::size_t partEnd(std::string_view body, std::size_t partStart, std::size_t lineStart) {
  // Example: for "x\r\n--b" with lineStart at the first '-', end steps back over \n and then \r,
  // so the part ends after "x". Adjacent delimiters give an empty part.
  std::size_t end = lineStart;
  if (end > partStart && body[end - 1] == '\n') --end;
  if (end > partStart && body[end - 1] == '\r') --end;
  return end;
}

}  // namespace

MultipartSplit splitMultipart(std::string_view body, std::string_view boundary, std::size_t maxParts) {
  MultipartSplit out;
  bool inPart = false;
  std::size_t partStart = 0;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t lf = body.find('\n', pos);
    const std::size_t next = lf == std::string_view::npos ? body.size() : lf + 1;
    // The line excludes its '\n'; a last line without one is still examined.
    std::string_view line = body.substr(pos, (lf == std::string_view::npos ? body.size() : lf) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const Delimiter d = classify(line, boundary);
    if (d != Delimiter::None) {
      if (inPart) out.parts.push_back(body.substr(partStart, partEnd(body, partStart, pos) - partStart));
      if (d == Delimiter::Close) return out;
      // Tested before a new part opens: with maxParts 2, the third open delimiter fails after two
      // parts are kept, while a close after two parts succeeds.
      if (out.parts.size() >= maxParts) {
        out.error = Error("multipart: too many parts");
        return out;
      }
      inPart = true;
      partStart = next;
    }
    pos = next;
  }
  // Reached without a close delimiter; a part still open is dropped.
  out.error = Error("multipart: missing closing boundary");
  return out;
}

}  // namespace pw::mime
