// Delivery status notifications (RFC 3464) for recipients the outbound queue
// gave up on: a multipart/report with a plain-words part, the
// message/delivery-status part (one block per recipient: Final-Recipient,
// Action: failed, Status, Diagnostic-Code with the remote reply) and the
// original message's header (text/rfc822-headers).
//
// Trusts nothing in the replies or the original message: the replies are
// folded into one line each, the original's header is cut at
// kMaxBouncedHeader bytes and never parsed. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace pw::smtp {

inline constexpr std::size_t kMaxBouncedHeader = 64 * 1024;

struct BouncedRecipient {
  std::string address;
  bool expired = false;  // still deferred when the queue lifetime ended (else refused for good)
  std::string reply;     // the last remote reply ("550 5.1.1 ...") or local error
};

struct BounceInput {
  std::string sender;    // the original envelope sender: the bounce goes to it
  std::string queueId;   // the queued message
  Time arrival;          // when it was queued
  Time now;              // the bounce's own date
  std::string hostName;  // this server's name (Reporting-MTA)
  std::vector<BouncedRecipient> rcpts;
  std::string_view original;  // the message as queued
};

// The whole bounce message, CRLF line ends, from "MAILER-DAEMON@<the
// sender's domain>" to the sender.
std::string makeBounce(const BounceInput& in);

// The enhanced status code (RFC 3463) a reply carries after its code
// ("550 5.1.1 unknown" -> "5.1.1"), or `fallback`.
std::string enhancedStatus(std::string_view reply, std::string_view fallback);

}  // namespace pw::smtp
