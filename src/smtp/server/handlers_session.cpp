// HELO, EHLO, STARTTLS, AUTH and the commands outside a mail transaction.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "smtp/server/auth_plain.h"
#include "smtp/server/connection.h"
#include "smtp/server/reply.h"
#include "smtp/server/smtp_command.h"
#include "smtp/server/smtp_limits.h"
#include "tls/context.h"

namespace pw::smtp {

Connection::Next Connection::handleHelo(const std::string& arg) { return greet(arg, false); }
Connection::Next Connection::handleEhlo(const std::string& arg) { return greet(arg, true); }

Connection::Next Connection::greet(const std::string& arg, bool extended) {
  if (arg.empty()) return reply(501, extended ? "5.5.4 Syntax: EHLO hostname" : "5.5.4 Syntax: HELO hostname");
  std::string client = arg.substr(0, arg.find_first_of(" \t"));

  // A new session for every greeting; the one before goes without Logout,
  // its transaction and authentication with it. The connection stays
  // authenticated (see handleAuth).
  session_.reset();
  endTransaction();
  session_ = backend_.NewSession(wire_.conn());
  if (!session_) {
    (void)reply(421, fmt::format("4.3.0 {} Error: service not available", settings_.domain));
    return Next::Stop;
  }
  session_->Hello(client, extended, settings_.domain);

  std::string hello = fmt::format("{} Hello {}", settings_.domain, client);
  if (!extended) return reply(250, hello);
  std::vector<std::string> lines = {hello, "PIPELINING", "8BITMIME", "ENHANCEDSTATUSCODES"};
  lines.push_back(settings_.maxMessageBytes > 0 ? fmt::format("SIZE {}", settings_.maxMessageBytes) : "SIZE");
  if (startTlsOffered()) lines.push_back("STARTTLS");
  if (authOffered()) lines.push_back("AUTH PLAIN");
  lines.push_back("HELP");
  if (auto st = wire_.send(formatMultiline(250, lines)); !st) return stopOn(st.error());
  return Next::Continue;
}

Connection::Next Connection::handleStartTls(const std::string& arg) {
  if (!startTlsOffered()) {
    if (wire_.conn().isTls()) return reply(503, "5.5.1 Error: TLS already active");
    return reply(502, "5.5.1 Error: command not implemented");
  }
  if (!arg.empty()) return reply(501, "5.5.4 Syntax: STARTTLS");
  if (!session_) return reply(503, "5.5.1 Error: send HELO/EHLO first");
  if (inTransaction_) return reply(503, "5.5.1 Error: MAIL transaction in progress");
  if (auto st = wire_.send(formatReply(220, "2.0.0 Ready to start TLS")); !st) return stopOn(st.error());
  if (auto st = wire_.flush(); !st) return stopOn(st.error());

  auto upgraded = tls::serverHandshake(conn_, settings_.tls, net::after(settings_.tlsHandshakeTimeout));
  if (!upgraded) {
    // The plain stream is no longer in step with the client: no reply. A
    // client gone during the handshake is an ordinary end.
    if (!upgraded.error().isEof() && !failure_) failure_ = std::move(upgraded).error();
    return Next::Stop;
  }
  conn_ = std::move(*upgraded);
  wire_.upgrade(*conn_);
  // Nothing learnt in the clear carries over: the client greets again.
  session_.reset();
  endTransaction();
  authenticated_ = false;
  return Next::Continue;
}

Connection::Next Connection::handleAuth(const std::string& arg) {
  if (!session_) return reply(503, "5.5.1 Error: send HELO/EHLO first");
  // Once per connection, also across a new EHLO: the session made by that
  // EHLO does not know the user, and must not be told another one.
  if (authenticated_) return reply(503, "5.5.1 Already authenticated");
  if (inTransaction_) return reply(503, "5.5.1 Error: AUTH not permitted during a mail transaction");
  if (!authOffered()) return reply(538, "5.7.11 Encryption required for requested authentication mechanism");

  auto sp = arg.find_first_of(" \t");
  std::string mechanism = arg.substr(0, sp);
  std::string initial = sp == std::string::npos ? std::string() : std::string(trimSpace(arg.substr(sp)));
  if (mechanism.empty()) return reply(501, "5.5.4 Syntax: AUTH mechanism");
  if (!equalFold(mechanism, "PLAIN")) return reply(504, "5.5.4 Unsupported authentication mechanism");

  if (!initial.empty()) {
    // "=" is an empty initial response (RFC 4954).
    return authPlain(initial == "=" ? std::string() : initial);
  }
  if (auto st = wire_.send("334 \r\n"); !st) return stopOn(st.error());
  auto line = wire_.readLine(kMaxCommandLine);
  if (!line) {
    if (line.error().is(ErrorKind::TooLong)) return reply(500, "5.5.2 Error: line too long");
    return stopOn(line.error());
  }
  std::string response(trimSpace(stripLineEnding(*line)));
  if (response == "*") return reply(501, "5.0.0 Authentication cancelled");
  return authPlain(response);
}

Connection::Next Connection::authPlain(const std::string& response) {
  auto creds = decodePlainResponse(response);
  if (!creds) return replyError(creds.error());
  // Acting for another user is not offered: refuse before the session sees it.
  if (!creds->identity.empty() && creds->identity != creds->username) {
    return reply(454, "4.7.0 identities not supported");
  }
  if (auto st = session_->AuthPlain(creds->username, creds->password); !st) {
    if (st.error().code() == 535) return reply(535, "5.7.8 " + st.error().text());
    return reply(454, "4.7.0 " + st.error().text());
  }
  authenticated_ = true;
  return reply(235, "2.0.0 Authentication succeeded");
}

Connection::Next Connection::handleRset(const std::string&) {
  if (session_) session_->Reset();
  endTransaction();
  return reply(250, "2.0.0 OK");
}

Connection::Next Connection::handleNoop(const std::string&) { return reply(250, "2.0.0 OK"); }

Connection::Next Connection::handleQuit(const std::string&) {
  (void)reply(221, "2.0.0 Bye");
  return Next::Stop;
}

Connection::Next Connection::handleVrfy(const std::string&) {
  return reply(252, "2.5.0 Cannot VRFY user, but will accept message and attempt delivery");
}

Connection::Next Connection::handleHelp(const std::string&) {
  return reply(214, startTlsOffered()
                        ? "2.0.0 Commands: HELO EHLO STARTTLS AUTH MAIL RCPT DATA RSET NOOP QUIT VRFY HELP"
                        : "2.0.0 Commands: HELO EHLO AUTH MAIL RCPT DATA RSET NOOP QUIT VRFY HELP");
}

}  // namespace pw::smtp
