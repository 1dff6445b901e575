/*
 * Finds where a message's header block ends and serves the IMAP header and text sections as two
 * views split at that offset. selectHeaderFields walks only the header section line by line. At
 * each field start it decides whether that field and its folded continuation lines are copied, and
 * it always closes the result with one CRLF empty line.
 */
#include "mime/sections.h"

#include "base/text.h"

namespace pw::mime {

namespace {

// Offset just after the empty line that ends the header block, or the size.
std::size_t headerEnd(std::string_view m) {
  // A line counts as empty when it is just LF or CR LF. For "A: b\r\n\r\nbody" the LF of the first
  // line sits at 5, the next line is "\r\n", and the result is 8, the offset of "body".
  std::size_t pos = 0;
  while (pos < m.size()) {
    const std::size_t lf = m.find('\n', pos);
    if (lf == std::string_view::npos) return m.size();
    const std::size_t len = lf - pos;
    if (len == 0 || (len == 1 && m[pos] == '\r')) return lf + 1;
    pos = lf + 1;
  }
  return m.size();
}

bool wanted(std::string_view name, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (equalFold(name, n)) return true;
  }
  return false;
}

}  // namespace

std::string_view headerSection(std::string_view message) { return message.substr(0, headerEnd(message)); }

std::string_view textSection(std::string_view message) { return message.substr(headerEnd(message)); }

std::string selectHeaderFields(std::string_view message, const std::vector<std::string>& names, bool exclude) {
  const std::string_view header = headerSection(message);
  std::string out;
  bool keep = false;  // whether the current field (and its continuations) is kept
  std::size_t pos = 0;
  while (pos < header.size()) {
    const std::size_t lf = header.find('\n', pos);
    const std::size_t next = lf == std::string_view::npos ? header.size() : lf + 1;
    const std::string_view line = header.substr(pos, next - pos);
    pos = next;
    if (line == "\r\n" || line == "\n") break;  // the empty line
    // A continuation line shares the fate of the field it folds. One that comes before any field
    // is dropped, because keep starts false.
    if (line.front() == ' ' || line.front() == '\t') {
      if (keep) {
        out += line;
        if (line.back() != '\n') out += "\r\n";
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    keep = false;
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimRight(line.substr(0, colon));
    if (name.empty()) continue;
    // Comparing with exclude inverts the choice: a listed name is kept for HEADER.FIELDS and
    // dropped for HEADER.FIELDS.NOT.
    keep = wanted(name, names) != exclude;
    if (keep) {
      out += line;
      if (line.back() != '\n') out += "\r\n";  // a last field without line break
    }
  }
  out += "\r\n";
  return out;
}

}  // namespace pw::mime
