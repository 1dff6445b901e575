// Writing replies. Every reply is flushed at once, under the session's `mu`.
#include <algorithm>

#include "base/log.h"
#include "pop3/pop3_limits.h"
#include "pop3/pop3_session.h"

namespace pw::pop3 {

namespace {

bool endsWithCRLF(std::string_view s) { return s.size() >= 2 && s.substr(s.size() - 2) == "\r\n"; }

}  // namespace

void POP3Session::sendResponse(std::string_view response) {
  std::lock_guard lock(mu_);
  conn_->setWriteDeadline(net::after(kReplyWriteDeadline));
  Status st = writer_.write(response);
  if (st && !endsWithCRLF(response)) st = writer_.write("\r\n");
  if (!st) {
    LOG("Error sending response to {}: {}", remoteAddr_, st.error());
    return;
  }
  if (auto flushed = writer_.flush(); !flushed) {
    LOG("Error flushing response to {}: {}", remoteAddr_, flushed.error());
  }
}

Status POP3Session::sendResponseNoFail(std::string_view response) {
  std::lock_guard lock(mu_);
  Status st = writer_.write(response);
  if (st && !endsWithCRLF(response)) st = writer_.write("\r\n");
  Status flushed = writer_.flush();
  if (!st) return st;
  return flushed;
}

void POP3Session::sendMultiline(std::string_view first, std::string_view lines) {
  std::lock_guard lock(mu_);
  // One deadline per piece of about the writer's size, so a long listing to a
  // slow client gets as long as it needs while each piece is bounded.
  auto send = [&](std::string_view data) -> Status {
    while (!data.empty()) {
      std::string_view piece = data.substr(0, std::min(data.size(), kWriteBufferSize));
      conn_->setWriteDeadline(net::after(kReplyWriteDeadline));
      if (auto st = writer_.write(piece); !st) return st;  // writes out when the buffer fills
      data.remove_prefix(piece.size());
    }
    return {};
  };
  Status st = send(first);
  if (st && !endsWithCRLF(first)) st = send("\r\n");
  if (st) st = send(lines);
  if (st) st = send(".\r\n");
  if (!st) {
    LOG("Error sending response to {}: {}", remoteAddr_, st.error());
    return;
  }
  conn_->setWriteDeadline(net::after(kReplyWriteDeadline));
  if (auto flushed = writer_.flush(); !flushed) {
    LOG("Error flushing response to {}: {}", remoteAddr_, flushed.error());
  }
}

}  // namespace pw::pop3
