// One SMTP conversation with one client: the command loop, the state of the
// conversation and the command handlers (handlers_*.cpp).
//
// Trusts nothing of the client: command lines are bounded (kMaxCommandLine),
// every wait is bounded by the read time-out (a message's data as a whole by
// the data time-out as well), every reply text is cleaned
// (reply.h), and the session is called only in protocol order (session_interface.h).
// STARTTLS (RFC 3207), when the settings carry a TLS configuration and the
// connection is not TLS yet: the handshake has settings.tlsHandshakeTimeout;
// whatever the client sent behind the STARTTLS line before it is dropped,
// and the conversation starts over (no session, no transaction, no
// authentication until the client greets again).
// Runs on the connection's own thread; not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/conn.h"
#include "smtp/server/session_interface.h"
#include "smtp/server/smtp_settings.h"
#include "smtp/server/wire.h"

namespace pw::smtp {

class Connection {
 public:
  // `conn` is the caller's, who closes it; STARTTLS replaces it by its TLS
  // form (which owns the plain connection).
  Connection(const Settings& settings, Backend& backend, net::ConnPtr& conn);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Greets and answers commands until QUIT, the end of the stream or a
  // failure of the connection, then calls Logout on the current session. The
  // caller closes the connection. Returns the error that ended the
  // conversation: none after QUIT, at the end of the stream, for a
  // connection closed here, or when the client stopped sending (a read
  // time-out, answered 421).
  Status serve();

 private:
  enum class Next { Continue, Stop };
  using Handler = Next (Connection::*)(const std::string& arg);
  struct CommandSpec {
    std::string_view verb;
    Handler handler;
  };
  static const CommandSpec kCommands[];
  static const std::string_view kUnimplemented[];

  Next dispatch(std::string_view line);
  // Records a connection failure (and, for a time-out, tells the client).
  Next stopOn(const Error& e);
  Next reply(int code, std::string_view text);
  Next replyError(const Error& e);  // a reply-ready Error (smtp_command.h)

  // handlers_session.cpp
  Next handleHelo(const std::string& arg);
  Next handleEhlo(const std::string& arg);
  Next greet(const std::string& arg, bool extended);
  Next handleStartTls(const std::string& arg);
  Next handleAuth(const std::string& arg);
  Next authPlain(const std::string& response);
  Next handleRset(const std::string& arg);
  Next handleNoop(const std::string& arg);
  Next handleQuit(const std::string& arg);
  Next handleVrfy(const std::string& arg);
  Next handleHelp(const std::string& arg);
  // handlers_mail.cpp
  Next handleMail(const std::string& arg);
  Next handleRcpt(const std::string& arg);
  Next handleData(const std::string& arg);
  Next replyToData(const Status& result, bool tooBig);

  void endTransaction();
  bool authOffered() const;
  bool startTlsOffered() const;

  const Settings& settings_;
  Backend& backend_;
  net::ConnPtr& conn_;
  Wire wire_;

  std::unique_ptr<Session> session_;  // since the last HELO/EHLO
  bool authenticated_ = false;        // AUTH succeeded on this connection
  bool inTransaction_ = false;        // MAIL accepted
  int recipients_ = 0;                // RCPTs accepted in this transaction
  std::optional<Error> failure_;      // what ended the conversation
};

}  // namespace pw::smtp
