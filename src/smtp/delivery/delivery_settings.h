// What the system's side of the SMTP listeners works with: the user table,
// the login throttle, the relay switch and settings, the DKIM keys. Built
// once at start-up and fixed for the life of the backend that holds it;
// sessions and DATA intake only read it, from any number of threads at once.
#pragma once

#include <memory>

#include "auth/login_throttle.h"
#include "auth/user_table.h"
#include "dkim/dkim_signer.h"
#include "smtp/client/outbound_queue.h"
#include "smtp/client/relay.h"

namespace pw::smtp {

struct DeliverySettings {
  // Who may authenticate (AUTH PLAIN) and relay, and which domains are local:
  // a recipient of any other domain is external. Never null.
  std::shared_ptr<const auth::UserTable> users = std::make_shared<const auth::UserTable>();
  // The failed-login throttle every service shares; null: no throttling.
  std::shared_ptr<auth::LoginThrottle> throttle = nullptr;
  // External recipients are accepted at RCPT (from a sender that
  // authenticated as itself) and relayed; else they are refused at RCPT.
  bool relayEnabled = false;
  RelaySettings relay;  // how they are relayed (the queue has its own copy)
  // Where messages for external recipients go before DATA is answered. Null:
  // such a DATA fails with 451 (nothing can be relayed).
  std::shared_ptr<OutboundQueue> queue = nullptr;
  // The served domains' DKIM keys: a queued message whose envelope sender's
  // domain has one is signed before it is queued. Null: nothing is signed.
  std::shared_ptr<const dkim::KeySet> dkim = nullptr;
};

}  // namespace pw::smtp
