/*
 * Runs one SMTP conversation: serve sends the 220 greeting, then reads bounded lines and passes
 * each to dispatch, which picks a handler by comparing the verb with kCommands. Every reply goes
 * out through reply, and each read or send error passes through stopOn, which decides whether it
 * is recorded in failure_. After the loop, output still buffered is flushed unless a failure was
 * recorded, and the current session is logged out.
 */
#include "smtp/server/connection.h"

#include <fmt/format.h>

#include "smtp/server/reply.h"
#include "smtp/server/smtp_command.h"
#include "smtp/server/smtp_limits.h"

namespace pw::smtp {

const Connection::CommandSpec Connection::kCommands[] = {
    {"HELO", &Connection::handleHelo}, {"EHLO", &Connection::handleEhlo}, {"AUTH", &Connection::handleAuth},
    {"MAIL", &Connection::handleMail}, {"RCPT", &Connection::handleRcpt}, {"DATA", &Connection::handleData},
    {"RSET", &Connection::handleRset}, {"NOOP", &Connection::handleNoop}, {"QUIT", &Connection::handleQuit},
    {"VRFY", &Connection::handleVrfy}, {"HELP", &Connection::handleHelp}, {"STARTTLS", &Connection::handleStartTls},
};

// Known commands this server does not offer.
const std::string_view Connection::kUnimplemented[] = {
    "EXPN", "TURN", "ETRN", "ATRN", "BDAT", "SEND", "SOML", "SAML",
};

Connection::Connection(const Settings& settings, Backend& backend, net::ConnPtr& conn)
    : settings_(settings), backend_(backend), conn_(conn), wire_(*conn, settings.readTimeout, settings.writeTimeout) {}

Connection::~Connection() = default;

Status Connection::serve() {
  Next next = reply(220, fmt::format("{} ESMTP Service Ready", settings_.domain));
  while (next == Next::Continue) {
    auto line = wire_.readLine(kMaxCommandLine);
    if (line) {
      next = dispatch(*line);
    } else if (line.error().is(ErrorKind::TooLong)) {
      next = reply(500, "5.5.2 Error: line too long");
    } else {
      next = stopOn(line.error());
    }
  }
  // The flush happens only when no failure was recorded; a failed connection has nothing left to
  // deliver.
  if (!failure_) {
    if (auto st = wire_.flush(); !st) stopOn(st.error());
  }
  if (session_) session_->Logout();
  if (failure_) return fail(*failure_);
  return {};
}

Connection::Next Connection::dispatch(std::string_view line) {
  CommandLine cmd = splitCommand(stripLineEnding(line));
  for (const auto& spec : kCommands) {
    if (cmd.verb == spec.verb) return (this->*spec.handler)(cmd.arg);
  }
  // Verbs known but not offered get 502, and all other verbs get 500.
  for (auto verb : kUnimplemented) {
    if (cmd.verb == verb) return reply(502, "5.5.1 Error: command not implemented");
  }
  return reply(500, "5.5.2 Error: command not recognized");
}

Connection::Next Connection::stopOn(const Error& e) {
  if (e.isTimeout() && !wire_.writeFailed()) {
    // The client stopped sending (a read time-out), an ordinary end; it may
    // still be listening, so say why it is dropped.
    if (wire_.send(formatReply(421, fmt::format("4.4.2 {} Error: timeout exceeded", settings_.domain)))) {
      (void)wire_.flush();
    }
    return Next::Stop;
  }
  // End of stream and a connection closed here are ordinary ends too; the
  // rest (resets, write time-outs, TLS failures) are reported once.
  if (!e.isEof() && !e.is(ErrorKind::Closed) && !failure_) failure_ = e;
  return Next::Stop;
}

Connection::Next Connection::reply(int code, std::string_view text) {
  if (auto st = wire_.send(formatReply(code, text)); !st) return stopOn(st.error());
  return Next::Continue;
}

Connection::Next Connection::replyError(const Error& e) { return reply(e.code(), e.text()); }

// Clearing both means that RCPT and DATA need a fresh MAIL afterwards.
void Connection::endTransaction() {
  inTransaction_ = false;
  recipients_ = 0;
}

// AUTH is offered over TLS, or in the clear only when allowInsecureAuth is set.
bool Connection::authOffered() const { return settings_.allowInsecureAuth || wire_.conn().isTls(); }

// STARTTLS is offered only while the connection is still plain and settings_.tls is set.
bool Connection::startTlsOffered() const { return settings_.tls && !wire_.conn().isTls(); }

}  // namespace pw::smtp
