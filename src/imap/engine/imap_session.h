// One IMAP connection from greeting to logout: the state record, the read
// loop that feeds the parser, the dispatch of commands through the command
// table, tagged replies, and the report of mailbox changes to the client.
//
// Network-facing: trusts nothing the client sends (the parser bounds it);
// bounds what a client can make the server hold: one command within the
// parser's limits (small before login), its literals within the budget that
// all connections share (a literal over what is left is refused), a bounded
// FETCH hand-off, a limited run of bad commands and of failed logins. A
// client silent for longer than its state allows (SessionTimeouts), or idling
// longer than one IDLE may last, is told "* BYE" and the session ends.
//
// Literals: before taking a literal the session decides what becomes of it.
// The message of an APPEND after login is first put to the backend
// (Mailbox::CheckAppend): one it refuses is refused before the "+"
// continuation (a non-synchronizing one is read and dropped). A message over
// kMaxLiteralAfterLogin goes to a spool file in SessionConfig::spoolDir
// (refused without one); any other literal is held in memory when the shared
// budget has room, else refused ("[UNAVAILABLE] ..."), and the client may
// send it again.
//
// Runs on the connection's thread; a FETCH adds a writer thread for its
// duration (fetch_writer.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "imap/engine/backend_interface.h"
#include "imap/engine/client_view.h"
#include "imap/engine/literal_budget.h"
#include "imap/engine/output.h"
#include "imap/engine/session_timeouts.h"
#include "imap/engine/trace.h"
#include "imap/protocol/command.h"
#include "imap/protocol/imap_limits.h"
#include "imap/protocol/parser.h"
#include "net/conn.h"

namespace pw::imap {

// Upgrades a plain connection to TLS (STARTTLS): on success takes `plain`
// and returns the TLS connection; on failure leaves `plain` as it was. Set
// only where the listener has a TLS configuration.
using StartTlsFn = std::function<Result<net::ConnPtr>(net::ConnPtr& plain, net::Deadline)>;

// What every session of one listener shares; read-only while sessions run.
struct SessionConfig {
  BackendPtr backend;
  StartTlsFn startTls;  // empty: STARTTLS is neither offered nor accepted
  TraceSinkPtr trace;   // null: no protocol trace
  // LOGIN and AUTHENTICATE without TLS; when false they are refused (NO
  // [PRIVACYREQUIRED]) and CAPABILITY shows LOGINDISABLED until the
  // connection is TLS.
  bool allowInsecureAuth = true;
  std::chrono::milliseconds idlePoll = kIdlePollInterval;
  std::string serverName = "Postwick";
  std::string spoolDir;                          // empty: large messages are refused
  std::shared_ptr<LiteralBudget> literalBudget;  // required
  SessionTimeouts timeouts;
};

enum class SessionState { NotAuthenticated, Authenticated, Selected, Logout };

// How a command ends, when the handler leaves the tagged reply to the
// dispatcher (which first reports mailbox changes, as IMAP wants untagged
// data before the tagged reply).
struct Reply {
  enum class Kind { Ok, No, Bad, Done };  // Done: the handler answered (or the session ends)
  Kind kind = Kind::Ok;
  std::string text;

  static Reply ok(std::string t) { return {Kind::Ok, std::move(t)}; }
  static Reply no(std::string t) { return {Kind::No, std::move(t)}; }
  static Reply bad(std::string t) { return {Kind::Bad, std::move(t)}; }
  static Reply done() { return {Kind::Done, {}}; }
};

class Session {
 public:
  Session(std::shared_ptr<const SessionConfig> config, net::ConnPtr conn, uint64_t id);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Greets, serves commands until LOGOUT, a fatal error or the end of the
  // stream, then closes the connection.
  void run();

  // ---- for command handlers (cmd_*.cpp)
  SessionState state() const { return state_; }
  const SessionConfig& config() const { return *config_; }
  Output& out() { return out_; }
  ClientView& view() { return view_; }
  User* user() { return user_.get(); }
  Mailbox* mailbox() { return mailbox_.get(); }
  bool readOnly() const { return readOnly_; }
  bool isTls() const { return conn_->isTls(); }
  bool canStartTls() const { return config_->startTls && !conn_->isTls(); }
  // LOGIN and AUTHENTICATE may run now: the listener allows them without
  // TLS, or the connection is TLS (from the start or after STARTTLS).
  bool loginAllowed() const { return config_->allowInsecureAuth || conn_->isTls(); }
  ConnInfo connInfo() const;

  // "* " + text + CRLF.
  void untagged(std::string_view text);
  // The capability list for the current state.
  std::string capabilities() const;

  // Checks credentials with the backend; on success the session is
  // authenticated. Counts failures and ends the session after too many.
  Reply login(const Command& cmd, const std::string& user, const std::string& password);
  void select(MailboxPtr mailbox, bool readOnly);
  void deselect();
  void logout();
  // Replaces the connection by its TLS form; false when the handshake failed
  // (the session then ends).
  bool startTls();

  // Reads one raw line (AUTHENTICATE, IDLE) into `line`, flushing the output
  // first. `onPoll` runs each time `watch` fires (after clearing it), or,
  // without a watch (or a connection that poll() cannot watch), each time
  // `pollEvery` passes without a line. The trace shows the line, or "***"
  // when `maskInTrace`. The wait gives up at `until`, else when the client
  // has been silent for as long as its state allows: then "* BYE" is sent
  // and the result is Closed.
  enum class LineStatus { Line, TooLong, Closed };
  LineStatus readLine(std::string& line, bool maskInTrace, std::optional<std::chrono::milliseconds> pollEvery = {},
                      const std::function<void()>& onPoll = {}, std::optional<net::Deadline> until = {},
                      ChangeWatch* watch = nullptr);
  // Reports changes of the selected mailbox: new messages always, vanished
  // ones only when `allowExpunge`.
  void reportChanges(bool allowExpunge);
  // Reports, as FETCH FLAGS, the flags changed since `cursor` (see
  // Mailbox::FlagChanges) of the messages the client knows.
  void reportFlagChanges(std::optional<uint64_t>& cursor);

  // Ends the session after the current command (a write failed, BYE sent).
  void end() { state_ = SessionState::Logout; }

 private:
  enum class ReadResult { Ok, Timeout, Closed };
  // One read for the parser, waiting until `deadline` at most.
  ReadResult readMore(net::Deadline deadline);
  void sizeReadBuffer(std::size_t size);
  // Where a wait for the client ends: its state's idle time-out from now.
  net::Deadline idleDeadline() const;
  void dispatch(Command& cmd);
  // Copies the last frame to the trace, credentials masked; the reply to a
  // frame hidden whole does not show `tag` (what the client sent as one).
  void traceFrame(bool parsed, const std::string& tag);
  // Answers the parser's question about a literal (see the file comment).
  void onLiteral(const Parser::Event& ev);
  // Whether the literal may be taken; sets `spool` when it is to be spooled.
  pw::Status admitLiteral(const Parser::LiteralInfo& literal, LiteralSpoolPtr& spool);
  void tagged(const std::string& tag, const char* status, std::string_view text);
  void onBad(const std::string& tag, std::string_view text);

  std::shared_ptr<const SessionConfig> config_;
  net::ConnPtr conn_;
  std::unique_ptr<ConnTrace> trace_;
  Output out_;
  Parser parser_;
  SessionState state_ = SessionState::NotAuthenticated;
  UserPtr user_;
  MailboxPtr mailbox_;
  bool readOnly_ = false;
  ClientView view_;
  LiteralBudget::Lease literalLease_;  // the current command's literals in memory
  int badCommands_ = 0;
  int authFailures_ = 0;
  // What the client sent, read here before the parser takes it: small
  // (kReadBufferSmall) while the client sends commands, larger once a read
  // fills it, small again when the client falls silent.
  std::unique_ptr<char[]> readBuf_;
  std::size_t readBufSize_ = 0;
};

}  // namespace pw::imap
