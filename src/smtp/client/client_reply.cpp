/*
 * Collects the lines of one SMTP reply. feed() checks each line's code and separator, and take()
 * moves the finished Reply out and resets the parser. codeMatches() and replyError() supply the
 * code checks and error texts that the client uses.
 */
#include "smtp/client/client_reply.h"

#include <fmt/format.h>

#include <utility>

namespace pw::smtp {

std::string Reply::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

bool codeMatches(int code, int expect) {
  if (expect >= 100) return code == expect;
  // A two-digit expect matches on the first two digits (25 accepts 250 to 259), and a one-digit
  // expect matches the class (2 accepts any 2xx).
  if (expect >= 10) return code / 10 == expect;
  return code / 100 == expect;
}

Error replyError(const Reply& reply) {
  return Error(fmt::format("{:03d} {}", reply.code, reply.text()), ErrorKind::Other, reply.code);
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view chomp(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

Result<bool> ReplyParser::feed(std::string_view raw) {
  std::string_view line = chomp(raw);
  if (line.size() < 3 || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    return failf("short response: {}", line);
  }
  if (!isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]) || line[0] < '1' || line[0] > '5') {
    return failf("invalid response code: {}", line);
  }
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (!reply_.lines.empty() && code != reply_.code) {
    return failf("unexpected multi-line response: {}", line);
  }
  if (reply_.lines.size() >= kMaxClientReplyLines) {
    return failf("smtp: reply of more than {} lines", kMaxClientReplyLines);
  }
  reply_.code = code;
  // Traced: "250-PIPELINING" stores "PIPELINING" and returns false. "250 OK" stores "OK" and
  // returns true. A bare "250" stores an empty line and ends the reply.
  reply_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
  const bool last = line.size() == 3 || line[3] == ' ';
  return last;
}

Reply ReplyParser::take() {
  Reply out = std::move(reply_);
  reset();
  return out;
}

void ReplyParser::reset() { reply_ = Reply(); }

}  // namespace pw::smtp
