/*
 * Builds the whole bounce as one CRLF string with three MIME parts: a readable account of each
 * failed recipient, one delivery-status block per recipient, and the original's header. Every
 * value taken from the sender, the host name, a recipient or a remote reply goes through oneLine()
 * first, so it cannot break a header line or start a new one. The helpers are pure and each is
 * used only by makeBounce() and enhancedStatus().
 */
#include "smtp/client/bounce.h"

#include <fmt/format.h>

#include "base/uuid.h"

namespace pw::smtp {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One header line's worth of text: control characters (line breaks of a
// multi-line reply included) become spaces.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Replaces each byte below 0x20 and DEL one for one, so the length never changes. A multi-line
    // reply such as "550-a\n550 b" becomes "550-a 550 b".
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

// The header of `message`: up to and including its blank line, bounded.
std::string_view headerOf(std::string_view message) {
  std::size_t end = message.find("\r\n\r\n");
  // With "\r\n\r\n" the cut falls after the last header line's CRLF, so the blank line itself is
  // left out. With only "\n\n" the cut falls before both line feeds. Without a blank line the
  // whole message counts as header. The kMaxBouncedHeader cap can split a line, and crlf() then
  // ends it.
  end = end == std::string_view::npos ? message.find("\n\n") : end + 2;
  if (end == std::string_view::npos) end = message.size();
  return message.substr(0, std::min(end, kMaxBouncedHeader));
}

// Every line end of `s` as CRLF, and a line end at the end.
std::string crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 64);
  char prev = '\0';
  for (char c : s) {
    // Only a bare LF gets a CR before it; a lone CR is kept as it is. For example "a\nb" becomes
    // "a\r\nb\r\n".
    if (c == '\n' && prev != '\r') out.push_back('\r');
    out.push_back(c);
    prev = c;
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

std::string domainOf(std::string_view address) {
  const auto at = address.rfind('@');
  // Uses the last '@', so "a@b@c" gives "c". An address with no '@', the empty one included, gives
  // "localhost".
  return at == std::string_view::npos ? std::string("localhost") : std::string(address.substr(at + 1));
}

std::string diagnostic(std::string_view reply) {
  // A reply that starts with three digits counts as the remote server's reply ("550 ..." becomes
  // "smtp; 550 ..."). Any other text, such as a local error, is tagged "X-Postwick; ".
  const bool smtpReply = reply.size() >= 3 && isDigit(reply[0]) && isDigit(reply[1]) && isDigit(reply[2]);
  return (smtpReply ? "smtp; " : "X-Postwick; ") + oneLine(reply);
}

}  // namespace

std::string enhancedStatus(std::string_view reply, std::string_view fallback) {
  // "ddd c.s.d ..." with c 2, 4 or 5 and s, d of one to three digits.
  if (reply.size() < 9 || reply[3] != ' ') return std::string(fallback);
  // Traced for "550 5.1.1 unknown": rest is "5.1.1 unknown" and the code stops at the first space
  // or line break, so it is "5.1.1". The loop then counts one dot and digit runs of 1 and 1, so it
  // returns "5.1.1".
  std::string_view rest = reply.substr(4);
  const auto sp = rest.find_first_of(" \n");
  const std::string_view code = rest.substr(0, sp);
  if (code.size() < 5 || (code[0] != '2' && code[0] != '4' && code[0] != '5') || code[1] != '.') {
    return std::string(fallback);
  }
  std::size_t dots = 0, run = 0;
  for (std::size_t i = 2; i < code.size(); ++i) {
    if (code[i] == '.') {
      if (run == 0) return std::string(fallback);
      ++dots;
      run = 0;
    } else if (isDigit(code[i]) && run < 3) {
      ++run;
    } else {
      return std::string(fallback);
    }
  }
  if (dots != 1 || run == 0) return std::string(fallback);
  return std::string(code);
}

std::string makeBounce(const BounceInput& in) {
  const std::string domain = domainOf(in.sender);
  // The boundary gets a fresh UUID for each bounce. It is a different UUID from the Message-ID
  // one.
  const std::string boundary = "=_postwick_report_" + newUUIDv4();
  std::string out;
  out += fmt::format("From: MAILER-DAEMON@{}\r\n", oneLine(domain));
  out += fmt::format("To: <{}>\r\n", oneLine(in.sender));
  out += "Subject: =?UTF-8?B?6YCA5L+hOiDpgq7ku7bml6Dms5XmipXpgJI=?= (Undelivered Mail Returned to Sender)\r\n";
  out += fmt::format("Date: {}\r\n", formatRFC1123Z(in.now));
  out += fmt::format("Message-ID: <{}@{}>\r\n", newUUIDv4(), oneLine(domain));
  out += "Auto-Submitted: auto-replied\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += fmt::format("Content-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=\"{}\"\r\n", boundary);
  out += "\r\nThis is a MIME-encapsulated message.\r\n";

  // The plain-words part.
  out += fmt::format("\r\n--{}\r\n", boundary);
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  out += fmt::format("这是 {} 上的邮件系统发出的退信。\r\n", oneLine(in.hostName));
  out += fmt::format("您于 {} 发出的邮件 (队列ID {}) 无法投递给以下收件人:\r\n\r\n", formatRFC1123Z(in.arrival),
                     in.queueId);
  for (const auto& r : in.rcpts) {
    out += fmt::format("  <{}>: {}\r\n", oneLine(r.address),
                       r.expired ? "在队列有效期内始终无法投递" : "对方邮件服务器拒绝接收");
    out += fmt::format("    对方回复: {}\r\n", oneLine(r.reply));
  }
  out += "\r\nThe mail system could not deliver your message to the recipients above.\r\n";
  out += "The original message's header is attached below.\r\n";

  // The machine-readable part.
  out += fmt::format("\r\n--{}\r\n", boundary);
  out += "Content-Type: message/delivery-status\r\n\r\n";
  out += fmt::format("Reporting-MTA: dns; {}\r\n", oneLine(in.hostName));
  out += fmt::format("X-Postwick-Queue-ID: {}\r\n", in.queueId);
  out += fmt::format("Arrival-Date: {}\r\n", formatRFC1123Z(in.arrival));
  for (const auto& r : in.rcpts) {
    out += "\r\n";
    out += fmt::format("Final-Recipient: rfc822; {}\r\n", oneLine(r.address));
    out += "Action: failed\r\n";
    // An expired recipient always gets 4.4.7, whatever its last reply said. A refused one gets the
    // reply's own enhanced code, or 5.0.0 when the reply carries none.
    out += fmt::format("Status: {}\r\n", r.expired ? std::string("4.4.7") : enhancedStatus(r.reply, "5.0.0"));
    out += fmt::format("Diagnostic-Code: {}\r\n", diagnostic(r.reply));
    out += fmt::format("Last-Attempt-Date: {}\r\n", formatRFC1123Z(in.now));
  }

  // The original's header.
  out += fmt::format("\r\n--{}\r\n", boundary);
  out += "Content-Type: text/rfc822-headers\r\n\r\n";
  // The CRLF before each "--boundary" belongs to the delimiter. crlf() makes sure the header ends
  // with a line end, so the closing delimiter starts on its own line.
  out += crlf(headerOf(in.original));
  out += fmt::format("\r\n--{}--\r\n", boundary);
  return out;
}

}  // namespace pw::smtp
