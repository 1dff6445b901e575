// One POP3 connection: its state, the command loop and every command.
//
// Trusts: nothing the client sends. Bounds: a command line to kMaxCommandLine
// bytes, every read and write by a deadline (pop3_limits.h), consecutive failing
// cycles to kMaxErrors. Never logs a password (a PASS line is logged as the
// word PASS only).
//
// A session is owned by its connection's thread; nothing in it is shared
// except the user's Mailbox, which it reads through listings and changes
// through the store's operations (store/mailbox.h), and the POP3Server (read
// only). The session's own `mu` serialises writes on the connection.
//
// DELE marks are the session's own: no other session sees them, and they
// are dropped by RSET and by an end without QUIT. QUIT removes the marked
// messages together with those marked deleted in the store.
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
#include <unordered_map>
#include <unordered_set>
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
  // Waits until the client has sent something (or the deadline), the
  // connection's buffers aside; a silent client's session gives back what
  // it holds meanwhile.
  void waitForCommand(net::Deadline deadline);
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
  // Whether USER and PASS may run now: the server allows them without TLS,
  // or the connection is TLS.
  bool loginAllowed() const;
  // When they may not: replies "-ERR [AUTH] ..." and answers true.
  bool refuseWithoutTLS(std::string_view verb);

  // ---- transaction (commands_transaction.cpp, commands_retr.cpp) ----
  Status handleStat(const Args& args);
  Status handleList(const Args& args);
  Status handleUidl(const Args& args);
  Status handleRetr(const Args& args);
  Status handleDele(const Args& args);
  Status handleNoop(const Args& args);
  Status handleRset(const Args& args);
  Status quitTransaction(const Args& args);

  // The available messages with their numbers and, when asked for, their
  // sizes (messageOctets) in the same order and the sum of those sizes as an
  // unsigned 32-bit number that wraps.
  struct Available {
    std::vector<MessageNumbers::Numbered> messages;
    std::vector<uint64_t> sizes;
    uint32_t total = 0;
  };
  // The octets RETR announces and sends for `e`, stuffed dots aside. A raw
  // message kept in a file counts as the file's size, which is exact for the
  // CR LF line ends the SMTP listeners pass on; no file is read.
  uint64_t messageOctets(const store::Email& e) const;
  Available availableMessages(bool withSizes);
  // RETR of a raw file in wire form, straight from the file to a plain TCP
  // connection: false, with nothing written, when the file cannot be opened
  // (the caller reads it, and says why); fails when the connection does.
  Result<bool> sendFromFile(const store::Email& email, uint64_t size);
  // After message n (`email`) was sent: its read mark.
  Status retrieved(int64_t n, const store::EmailPtr& email);
  // The record that number n designates when it is available, else null
  // (brings the numbers up to date).
  store::EmailPtr availableMessage(int64_t n);

  // What the last listing of the mailbox said: its length, the records whose
  // stored deleted mark is set, and each record's UID. Kept while the
  // mailbox's version stays (read marks do not change it).
  struct Current {
    uint64_t version = 0;
    bool listed = false;
    std::size_t stored = 0;
    std::unordered_set<const store::Email*> storedDeleted;
    std::unordered_map<const store::Email*, uint32_t> uids;
  };
  // Brings the numbers up to date with the mailbox, listing it again only
  // when it changed since the last listing.
  const Current& syncNumbers();
  // True when `e` (a record of `current`'s listing, or null) is present and
  // marked deleted neither by this session nor in the store.
  bool available(const store::EmailPtr& e, const Current& current) const;
  // QUIT's removal: this session's marked messages and the deleted-marked
  // ones, as one change durable before it returns. Returns how many were
  // removed, or the error (nothing removed; the marks stay).
  Result<std::size_t> expungeMarked();

  // ---- fields ----
  const std::shared_ptr<const POP3Server> server_;
  net::ConnPtr conn_;  // TCP, or TLS (implicit or after STLS)
  net::BufferedReader reader_;
  net::BufferedWriter writer_;
  std::string replyBuffer_;                  // RETR: a raw message with its first and last line (see kKeptReplyBuffer)
  std::string username_;                     // the argument of the last USER
  store::MailboxPtr mailbox_;                // set by a successful PASS; may stay null
  MessageNumbers numbers_;                   // this session's numbering of mailbox_
  std::unordered_set<std::string> deleted_;  // IDs of the records DELE marked
  Current current_;                          // see syncNumbers
  State state_ = State::Authorization;
  std::mutex mu_;  // serialises writes on the connection
  const std::string remoteAddr_;
  const bool isSSL_;  // accepted on the implicit-TLS listener
  bool tlsActive_;    // conn_ is TLS: isSSL_, or after STLS

  int errorCount_ = 0;
  bool quit_ = false;          // QUIT replied: the loop ends the session
  bool socketFailed_ = false;  // the current cycle failed on the socket
};

}  // namespace pw::pop3
