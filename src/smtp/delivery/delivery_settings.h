// What the system's side of the SMTP listeners works with: the user table,
// the login throttle, and the relay switch and settings. Built once at start-up and fixed for the
// life of the backend that holds it; sessions and DATA intake only read it,
// from any number of threads at once.
#pragma once

#include <memory>

#include "auth/login_throttle.h"
#include "auth/user_table.h"
#include "smtp/client/relay.h"

namespace pw::smtp {

struct DeliverySettings {
  // Who may authenticate (AUTH PLAIN) and relay, and which domains are local:
  // a recipient of any other domain is external. Never null.
  std::shared_ptr<const auth::UserTable> users = std::make_shared<const auth::UserTable>();
  // The failed-login throttle every service shares; null: no throttling.
  std::shared_ptr<auth::LoginThrottle> throttle;
  bool relayEnabled = false;  // external recipients are relayed; else they are only logged
  RelaySettings relay;        // how they are relayed
};

}  // namespace pw::smtp
