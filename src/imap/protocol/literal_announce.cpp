/*
 * Finds a "{n}" or "{n+}" announcement at a line's end by scanning backward from the closing
 * brace. keepTail keeps just enough of a line that arrives in pieces for that check.
 */
#include "imap/protocol/literal_announce.h"

#include <cctype>

namespace pw::imap {

// Counts 2 only when a CR comes right before the last byte, and 1 otherwise.
std::size_t lineEndLength(std::string_view line) { return line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1; }

LiteralAnnounce literalAtEnd(std::string_view line) {
  LiteralAnnounce a;
  line.remove_suffix(lineEndLength(line));
  if (line.empty() || line.back() != '}') return a;
  std::size_t i = line.size() - 1;
  if (i > 0 && line[i - 1] == '+') {
    a.nonSync = true;
    --i;
  }
  std::size_t digitsEnd = i;
  while (i > 0 && std::isdigit(static_cast<unsigned char>(line[i - 1]))) --i;
  // The digits must be preceded by '{'; "x}" or "5}" alone is not an announcement.
  if (i == 0 || line[i - 1] != '{') return a;
  a.present = true;
  // "{}" or more than ten digits, such as "{12345678901}", is marked present but invalid.
  if (i == digitsEnd || digitsEnd - i > 10) {
    a.valid = false;
    return a;
  }
  for (std::size_t k = i; k < digitsEnd; ++k) {
    a.size = a.size * 10 + static_cast<uint64_t>(line[k] - '0');
  }
  return a;
}

void keepTail(std::string& tail, std::string_view more) {
  // When more alone fills the tail, only its last 16 bytes are kept; otherwise it is appended and
  // the front is trimmed.
  if (more.size() >= kAnnounceTailBytes) {
    tail.assign(more.substr(more.size() - kAnnounceTailBytes));
    return;
  }
  tail.append(more);
  if (tail.size() > kAnnounceTailBytes) tail.erase(0, tail.size() - kAnnounceTailBytes);
}

}  // namespace pw::imap
