// The connection limits of the running server: the descriptors the process
// may open, the share of them that connections may take, and one limiter per
// service over one limiter of the total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "net/connection_limiter.h"

namespace pw::app {

// Raises the soft limit on open descriptors to the hard limit (an unlimited
// hard limit: to the system's most per process). Returns the soft limit in
// force afterwards, also when it could not be raised; an error only when it
// cannot be read.
Result<uint64_t> raiseDescriptorLimit();

// How many connections all services together may hold when the process may
// open `descriptors` files: all of them but a reserve for listeners, mailbox
// files, journals and the like (an eighth, at least 64). 0 (no limit) for 0.
std::size_t connectionBudget(uint64_t descriptors);

struct ServiceLimiters {
  std::shared_ptr<net::ConnectionLimiter> total;  // every service's connections together
  std::shared_ptr<net::ConnectionLimiter> smtp;   // SMTP, SMTPS and the relay listener
  std::shared_ptr<net::ConnectionLimiter> pop3;   // POP3 and POP3S
  std::shared_ptr<net::ConnectionLimiter> imap;   // IMAP and IMAPS
};

// One limiter of `perAddress` connections per client address (0: no limit)
// for each service, each counting also in one limiter of `total` in all.
ServiceLimiters makeServiceLimiters(std::size_t perAddress, std::size_t total);

}  // namespace pw::app
