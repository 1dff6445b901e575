#include "pop3/message_stream.h"

namespace pw::pop3 {

namespace {

// A line (without its LF) goes out unchanged when it already ends in exactly
// one CR and does not begin with a dot.
bool sentAsIs(std::string_view line) {
  if (line.empty() || line.back() != '\r' || line.front() == '.') return false;
  return line.size() < 2 || line[line.size() - 2] != '\r';
}

Status writePiece(net::BufferedWriter& out, std::string_view piece) {
  while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
  if (!piece.empty() && piece.front() == '.') {
    if (auto st = out.write("."); !st) return st;
  }
  if (auto st = out.write(piece); !st) return st;
  return out.write("\r\n");
}

}  // namespace

Status writeDotStuffed(net::BufferedWriter& out, std::string_view data) {
  std::size_t runStart = 0;  // start of the unchanged lines not yet written
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = data.substr(pos, nl - pos);
    if (!sentAsIs(line)) {
      if (pos > runStart) {
        if (auto st = out.write(data.substr(runStart, pos - runStart)); !st) return st;
      }
      if (auto st = writePiece(out, line); !st) return st;
      runStart = nl + 1;
    }
    pos = nl + 1;
  }
  if (pos > runStart) {
    if (auto st = out.write(data.substr(runStart, pos - runStart)); !st) return st;
  }
  return writePiece(out, data.substr(pos));
}

}  // namespace pw::pop3
