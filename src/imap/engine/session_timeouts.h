// How long an IMAP session waits for its client before it gives up on it.
#pragma once

#include <chrono>

namespace pw::imap {

struct SessionTimeouts {
  // Silence that ends a session (with "* BYE"): before login, and after it.
  std::chrono::milliseconds beforeLogin = std::chrono::seconds(60);
  std::chrono::milliseconds afterLogin = std::chrono::minutes(30);
  // The longest one IDLE may last; the after-login limit does not apply while
  // idling. Clients re-issue IDLE well within it.
  std::chrono::milliseconds idle = std::chrono::minutes(29);
  // A TLS handshake: STARTTLS's, and that of an implicit-TLS listener's
  // connection before its greeting.
  std::chrono::milliseconds tlsHandshake = std::chrono::seconds(30);
};

}  // namespace pw::imap
