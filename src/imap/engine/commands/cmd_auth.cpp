// Commands of the not-authenticated state: STARTTLS, LOGIN, AUTHENTICATE PLAIN.
#include <optional>

#include "base/base64.h"
#include "imap/engine/commands/command_table.h"
#include "imap/protocol/sasl.h"

namespace pw::imap {

Reply handleStartTls(Session& s, Command& cmd) {
  if (!s.canStartTls()) return Reply::bad("STARTTLS is not available");
  s.out().buffer() += cmd.tag + " OK Begin TLS negotiation now\r\n";
  s.startTls();
  return Reply::done();
}

namespace {

// Logins wait for TLS unless the listener allows them without.
std::optional<Reply> refuseWithoutTls(Session& s) {
  if (s.loginAllowed()) return std::nullopt;
  return Reply::no(s.canStartTls() ? "[PRIVACYREQUIRED] Login requires TLS: use STARTTLS first"
                                   : "[PRIVACYREQUIRED] Login requires TLS: use the IMAPS port");
}

}  // namespace

Reply handleLogin(Session& s, Command& cmd) {
  if (auto refused = refuseWithoutTls(s)) return *refused;
  const auto& args = std::get<LoginArgs>(cmd.args);
  return s.login(cmd, args.user, args.password);
}

// AUTHENTICATE PLAIN, with the initial response on the command line (SASL-IR)
// or after an empty "+ " challenge.
Reply handleAuthenticate(Session& s, Command& cmd) {
  if (auto refused = refuseWithoutTls(s)) return *refused;
  const auto& args = std::get<AuthenticateArgs>(cmd.args);
  if (args.mechanism != "PLAIN") return Reply::no("Unsupported authentication mechanism");
  std::string response;
  if (args.initialResponse) {
    response = *args.initialResponse == "=" ? std::string() : *args.initialResponse;
  } else {
    s.out().buffer() += "+ \r\n";
    switch (s.readLine(response, /*maskInTrace=*/true)) {
      case Session::LineStatus::Line: break;
      case Session::LineStatus::TooLong: return Reply::bad("Authentication response too long");
      case Session::LineStatus::Closed: s.end(); return Reply::done();
    }
    if (response == "*") return Reply::bad("AUTHENTICATE cancelled");
  }
  const auto decoded = decodeBase64(response);
  if (!decoded) return Reply::bad("Invalid base64 data");
  const auto creds = splitPlain(*decoded);
  if (!creds) return Reply::no("Invalid PLAIN credentials");
  // No proxy logins: an authorization identity must be the user itself.
  if (!creds->authzid.empty() && creds->authzid != creds->authcid) {
    return Reply::no("Authorization identity not permitted");
  }
  return s.login(cmd, creds->authcid, creds->password);
}

}  // namespace pw::imap
