#include "pop3/message_stream.h"

namespace pw::pop3 {

namespace {

// A line (its LF included, if any) goes out unchanged when it does not begin
// with a dot and its LF, if any, follows a CR.
bool sentAsIs(std::string_view line) {
  if (!line.empty() && line.front() == '.') return false;
  if (line.empty() || line.back() != '\n') return true;
  return line.size() >= 2 && line[line.size() - 2] == '\r';
}

Status writeLine(net::BufferedWriter& out, std::string_view line) {
  if (!line.empty() && line.front() == '.') {
    if (auto st = out.write("."); !st) return st;
  }
  if (line.empty() || line.back() != '\n' || (line.size() >= 2 && line[line.size() - 2] == '\r')) {
    return out.write(line);
  }
  line.remove_suffix(1);
  if (auto st = out.write(line); !st) return st;
  return out.write("\r\n");
}

}  // namespace

Status writeDotStuffed(net::BufferedWriter& out, std::string_view data) {
  std::size_t runStart = 0;  // start of the unchanged lines not yet written
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    std::string_view line = data.substr(pos, end - pos);
    if (!sentAsIs(line)) {
      if (pos > runStart) {
        if (auto st = out.write(data.substr(runStart, pos - runStart)); !st) return st;
      }
      if (auto st = writeLine(out, line); !st) return st;
      runStart = end;
    }
    pos = end;
  }
  if (pos > runStart) return out.write(data.substr(runStart, pos - runStart));
  return {};
}

Status writeMessageEnd(net::BufferedWriter& out, std::string_view last) {
  if (!last.empty() && last.back() != '\n') {
    if (auto st = out.write("\r\n"); !st) return st;
  }
  return out.write(".\r\n");
}

uint64_t sentOctets(std::string_view data) {
  uint64_t n = data.size();
  for (std::size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', nl + 1)) {
    if (nl == 0 || data[nl - 1] != '\r') ++n;
  }
  if (!data.empty() && data.back() != '\n') n += 2;
  return n;
}

}  // namespace pw::pop3
