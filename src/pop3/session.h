// One POP3 connection: its state, the command loop and every command.
//
// Trusts: nothing the client sends. Bounds: a command line to kMaxCommandLine
// bytes, every read and write by a deadline (limits.h), consecutive failing
// cycles to kMaxErrors. Never logs a password (a PASS line is logged as the
// word PASS only).
//
// A session is owned by its connection's thread; nothing in it is shared
// except the user's Mailbox, whose list and marks are read and changed only
// under the mailbox's `mu` (store/mailbox.h), and the POP3Server (read only).
// The session's own `mu` serialises writes on the connection. Lock order:
// session `mu`, then the mailbox's `mu`.
//
// Files: session.cpp (the loop), replies.cpp (writing replies),
// commands_auth.cpp (USER, PASS, STLS, CAPA, QUIT before login),
// commands_transaction.cpp (STAT, LIST, UIDL, DELE, NOOP, RSET, QUIT),
// commands_retr.cpp (RETR).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/buffered.h"
#include "net/conn.h"
#include "pop3/message_numbers.h"
#include "store/mailbox.h"

namespace pw::pop3 {

class POP3Server;

class POP3Session {
 public:
  POP3Session(std::shared_ptr<const POP3Server> server, net::ConnPtr conn, bool isSSL);
  POP3Session(const POP3Session&) = delete;
  POP3Session& operator=(const POP3Session&) = delete;

  // Serves the connection to its end (QUIT, end of stream, a socket failure,
  // or kMaxErrors failing cycles in a row), then closes it.
  void handle();

 private:
  enum class State { Authorization, Transaction };
  enum class Arity { None, One, NoneOrOne, Any };
  using Args = std::vector<std::string>;
  using Handler = Status (POP3Session::*)(const Args& args);
  struct CommandSpec {
    State state;
    std::string_view verb;
    Arity arity;
    Handler run;
  };
  static const CommandSpec kCommands[];

  // One cycle: reads and checks a command line and runs it. No error, an
  // error of kind Eof (end of stream: the session ends quietly), or a failure
  // whose text the loop turns into the "-ERR" reply.
  Status handleCommand();
  Status dispatch(std::string_view line);
  // Classifies a failed read of a command line.
  Status readFailure(Error e);
  // The text after "-ERR " for a failed cycle (logs as it decides).
  std::string failureReplyText(const Error& e) const;
  // A failure reported by the socket for a read or write of this session: the
  // session ends once the loop has replied. Failures of the TLS layer do not.
  Status socketFailure(Error e);

  // ---- replies (replies.cpp) ----
  // Adds CR LF unless the text ends with it, writes and flushes under a
  // 10-second write deadline; failures are logged, not returned.
  void sendResponse(std::string_view response);
  // The same without a deadline of its own; returns the failure.
  Status sendResponseNoFail(std::string_view response);
  // A multi-line reply: the first line, `lines` (each already ended by CR LF)
  // and the terminating ".". Written in pieces of about 4 KiB, each under its
  // own 10-second write deadline; failures are logged, not returned.
  void sendMultiline(std::string_view first, std::string_view lines);

  // ---- authorization (commands_auth.cpp) ----
  Status handleUser(const Args& args);
  Status handlePass(const Args& args);
  Status handleSTLS(const Args& args);
  Status handleCapa(const Args& args);
  Status quitAuthorization(const Args& args);

  // ---- transaction (commands_transaction.cpp, commands_retr.cpp) ----
  Status handleStat(const Args& args);
  Status handleList(const Args& args);
  Status handleUidl(const Args& args);
  Status handleRetr(const Args& args);
  Status handleDele(const Args& args);
  Status handleNoop(const Args& args);
  Status handleRset(const Args& args);
  Status quitTransaction(const Args& args);

  // The available messages with their numbers, their Size values in the same
  // order, and the sum of those sizes as an unsigned 32-bit number that wraps.
  struct Available {
    std::vector<MessageNumbers::Numbered> messages;
    std::vector<uint32_t> sizes;
    uint32_t total = 0;
  };
  Available getEmailsWithSizes();
  // The record that number n designates when it is available, else null
  // (takes the mailbox's mu and brings the numbers up to date).
  store::EmailPtr availableMessage(int64_t n);

  // ---- fields ----
  const std::shared_ptr<const POP3Server> server_;
  net::ConnPtr conn_;  // TCP, or TLS (implicit or after STLS)
  net::BufferedReader reader_;
  net::BufferedWriter writer_;
  std::string username_;           // the argument of the last USER
  store::MailboxPtr mailbox_;      // set by a successful PASS; may stay null
  MessageNumbers numbers_;         // this session's numbering of mailbox_
  State state_ = State::Authorization;
  std::mutex mu_;                  // serialises writes on the connection
  const std::string remoteAddr_;
  const bool isSSL_;               // accepted on the implicit-TLS listener

  int errorCount_ = 0;
  bool quit_ = false;              // QUIT replied: the loop ends the session
  bool socketFailed_ = false;      // the current cycle failed on the socket
};

}  // namespace pw::pop3
