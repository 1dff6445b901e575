#include "imap/protocol/mailbox_pattern.h"

#include <vector>

#include "imap/protocol/lexer.h"

namespace pw::imap {

std::string listPattern(std::string_view reference, std::string_view pattern) {
  std::string full(reference);
  full.append(pattern);
  if (full.size() >= 5 && equalsNoCase(std::string_view(full).substr(0, 5), "INBOX") &&
      (full.size() == 5 || full[5] == '/' || full[5] == '.' || full[5] == '%' || full[5] == '*')) {
    for (std::size_t i = 0; i < 5; ++i) full[i] = "INBOX"[i];
  }
  return full;
}

bool matchesPattern(std::string_view pattern, std::string_view name, std::string_view delimiter) {
  // cur[n]: the pattern so far can match the first n bytes of the name.
  // Time |pattern| x |name|, whatever wildcards the client writes.
  const std::size_t P = pattern.size();
  const std::size_t N = name.size();
  std::vector<char> cur(N + 1, 0);
  std::vector<char> next(N + 1, 0);
  cur[0] = 1;
  for (std::size_t p = 0; p < P; ++p) {
    const char pc = pattern[p];
    std::fill(next.begin(), next.end(), 0);
    if (pc == '*' || pc == '%') {
      bool reach = false;
      for (std::size_t n = 0; n <= N; ++n) {
        if (cur[n]) reach = true;
        if (reach) next[n] = 1;
        if (pc == '%' && n < N && !delimiter.empty() && name.compare(n, delimiter.size(), delimiter) == 0) {
          // The delimiter itself cannot be eaten by %.
          reach = false;
        }
      }
    } else {
      for (std::size_t n = 0; n < N; ++n) {
        if (cur[n] && name[n] == pc) next[n + 1] = 1;
      }
    }
    cur.swap(next);
  }
  return cur[N] != 0;
}

}  // namespace pw::imap
