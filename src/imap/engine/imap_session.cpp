/*
 * Drives one IMAP connection: run() greets, then loops taking events from the parser, reading more
 * input when it needs bytes, answering refused or bad frames and dispatching parsed commands
 * through the command table. Handlers call back into untagged, tagged, login, select, readLine and
 * the change reports, and dispatch sends untagged mailbox changes before each tagged reply. A
 * command's in-memory literals draw on a lease of the shared budget that is released after the
 * command, while large APPEND messages go to a spool file. The loop ends once end() sets Logout or
 * the output fails; then output is flushed, the user logged out and the connection closed.
 */
#include "imap/engine/imap_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "base/log.h"
#include "imap/engine/commands/command_table.h"
#include "imap/engine/literal_spool.h"
#include "imap/protocol/response.h"
#include "net/socket.h"

namespace pw::imap {
namespace {

// What a client that stayed silent for too long is told.
constexpr std::string_view kIdleBye = "BYE Autologout; idle for too long";

// Maps a state to the bit used in a command entry's allowed states; Logout maps to 0, so in that
// state dispatch refuses every command.
unsigned stateBit(SessionState s) {
  switch (s) {
    case SessionState::NotAuthenticated: return kNotAuthenticated;
    case SessionState::Authenticated: return kAuthenticated;
    case SessionState::Selected: return kSelected;
    case SessionState::Logout: return 0;
  }
  return 0;
}

// Why a command is refused in the current state.
const char* stateError(SessionState s, unsigned allowed) {
  // Checked in this order: before login the answer is always to authenticate; otherwise a command
  // whose allowed states include Selected gets "No mailbox selected", and any other refusal gets
  // "Already authenticated".
  if (s == SessionState::NotAuthenticated) return "Command requires authentication";
  if ((allowed & kSelected) != 0) return "No mailbox selected";
  return "Already authenticated";
}

}  // namespace

// out_ takes the raw pointers of conn_ and trace_, so it relies on those members being declared
// (and so built) before it; trace_ stays null when the config has no trace sink.
Session::Session(std::shared_ptr<const SessionConfig> config, net::ConnPtr conn, uint64_t id)
    : config_(std::move(config)),
      conn_(std::move(conn)),
      trace_(config_->trace ? std::make_unique<ConnTrace>(config_->trace, id) : nullptr),
      out_(conn_.get(), trace_.get()),
      literalLease_(config_->literalBudget) {}

Session::~Session() = default;

ConnInfo Session::connInfo() const {
  ConnInfo info;
  if (conn_) {
    info.remoteAddr = conn_->remoteAddr();
    info.tls = conn_->isTls();
  }
  return info;
}

// STARTTLS and AUTH=PLAIN or LOGINDISABLED appear only before login; after login the list is the
// fixed base string.
std::string Session::capabilities() const {
  std::string caps = "IMAP4rev1 LITERAL+ SASL-IR ID IDLE NAMESPACE UNSELECT UIDPLUS MOVE SPECIAL-USE";
  if (state_ == SessionState::NotAuthenticated) {
    if (canStartTls()) caps += " STARTTLS";
    caps += loginAllowed() ? " AUTH=PLAIN" : " LOGINDISABLED";
  }
  return caps;
}

// Each line is committed at once; the result is ignored here, and run()'s loop stops once
// out_.status() reports a failure.
void Session::untagged(std::string_view text) {
  std::string& buf = out_.buffer();
  buf += "* ";
  buf += text;
  buf += "\r\n";
  (void)out_.commit();
}

void Session::tagged(const std::string& tag, const char* status, std::string_view text) {
  std::string& buf = out_.buffer();
  buf += tag;
  buf.push_back(' ');
  buf += status;
  buf.push_back(' ');
  // A backend's error text goes on one line whatever it holds.
  for (char c : text) buf.push_back(c == '\r' || c == '\n' ? ' ' : c);
  buf += "\r\n";
  (void)out_.commit();
}

// A frame without a tag is answered with "*". dispatch resets the count after any command not
// answered BAD, so only kMaxBadCommands BAD answers with no accepted command between them end the
// session.
void Session::onBad(const std::string& tag, std::string_view text) {
  tagged(tag.empty() ? "*" : tag, "BAD", text);
  if (++badCommands_ >= kMaxBadCommands) {
    untagged("BYE Too many invalid commands");
    end();
  }
}

void Session::run() {
  if (trace_) trace_->note("connected from " + conn_->remoteAddr());
  // The greeting carries the capability list of the NotAuthenticated state.
  untagged(fmt::format("OK [CAPABILITY {}] {} IMAP4rev1 ready", capabilities(), config_->serverName));
  while (state_ != SessionState::Logout && out_.status()) {
    Parser::Event ev = parser_.next();
    switch (ev.kind) {
      // Pending replies are flushed before blocking on a read, so the client gets answers to
      // everything it already sent; a read time-out earns the idle BYE, while a closed stream ends
      // the session without one.
      case Parser::Kind::NeedMore:
        if (!out_.flush()) {
          end();
          break;
        }
        out_.trim();
        if (const ReadResult r = readMore(idleDeadline()); r != ReadResult::Ok) {
          if (r == ReadResult::Timeout) untagged(kIdleBye);
          end();
        }
        break;
      case Parser::Kind::Literal: onLiteral(ev); break;
      // A refused frame with a tag gets a tagged NO; one without a tag can only be answered BAD
      // with "*", which counts towards the bad-command limit.
      case Parser::Kind::Refused:
        traceFrame(/*parsed=*/false, ev.tag);
        if (ev.tag.empty()) {
          onBad(ev.tag, ev.text);
        } else {
          tagged(ev.tag, "NO", ev.text);
        }
        break;
      case Parser::Kind::Bad:
        traceFrame(/*parsed=*/false, ev.tag);
        onBad(ev.tag, ev.text);
        break;
      // Same split as Refused, with the NO carrying the [TOOBIG] response code.
      case Parser::Kind::TooBig:
        traceFrame(/*parsed=*/false, ev.tag);
        if (ev.tag.empty()) {
          onBad(ev.tag, ev.text);
        } else {
          tagged(ev.tag, "NO", "[TOOBIG] " + ev.text);
        }
        break;
      // After a fatal parse error no command can follow: BYE, then end() makes the loop stop.
      case Parser::Kind::Fatal:
        traceFrame(/*parsed=*/false, ev.tag);
        untagged("BYE " + ev.text);
        end();
        break;
      case Parser::Kind::Command:
        traceFrame(/*parsed=*/true, ev.tag);
        dispatch(parser_.command());
        break;
    }
    // A command is over (or more bytes are needed): what it held of the
    // budget goes back once nothing refers to its literals any more.
    if (ev.kind != Parser::Kind::Literal && ev.kind != Parser::Kind::NeedMore) {
      parser_.command() = Command{};
      literalLease_.release();
    }
  }
  (void)out_.flush();
  logout();
  if (conn_) conn_->close();
  if (trace_) trace_->note("connection closed");
}

// Does nothing without a trace. Before login a frame the parser could not take is masked whole, so
// the tag of its reply is hidden too, since the tag came from that same frame.
void Session::traceFrame(bool parsed, const std::string& tag) {
  if (!trace_) return;
  const bool beforeLogin = state_ == SessionState::NotAuthenticated;
  trace_->received(maskCredentials(parser_.frame(), parsed, beforeLogin));
  if (beforeLogin && !parsed) trace_->hideTagOfNextReply(tag);
}

// A refusal goes back to the parser with its text; a spooled literal is handed to the parser with
// its spool, any other is taken into memory. The "+" continuation goes only to a synchronizing
// literal the parser took, since a non-synchronizing one is already being sent.
void Session::onLiteral(const Parser::Event& ev) {
  LiteralSpoolPtr spool;
  if (pw::Status st = admitLiteral(ev.literal, spool); !st) {
    parser_.refuseLiteral(st.error().text());
    return;
  }
  const bool taken = spool ? parser_.acceptLiteral(std::move(spool)) : parser_.acceptLiteral();
  if (taken && !ev.literal.nonSync) {
    (void)out_.write("+ Ready for literal data\r\n");
    (void)out_.flush();
  }
}

// The backend check runs first, only for an APPEND after login, so a message the mailbox refuses
// costs neither a spool file nor budget. A message that does not fit in a frame is spooled and
// never counted against the budget; every other literal grows the lease by its size, and a full
// budget yields UNAVAILABLE so the client can retry.
pw::Status Session::admitLiteral(const Parser::LiteralInfo& literal, LiteralSpoolPtr& spool) {
  if (literal.appendMessage && user_) {
    auto mailbox = user_->GetMailbox(literal.mailbox);
    if (!mailbox) return fail(std::move(mailbox).error());
    if (auto st = (*mailbox)->CheckAppend(literal.size); !st) return st;
  }
  if (literal.appendMessage && !literal.fitsInFrame) {
    if (config_->spoolDir.empty()) return fail("[TOOBIG] Literal too big");
    auto made = makeFileSpool(config_->spoolDir);
    if (!made) {
      LOG("[IMAP] literal spool: {}", made.error());
      return fail("[UNAVAILABLE] Cannot store the message now; try again later");
    }
    spool = std::move(*made);
    return {};
  }
  if (!literalLease_.grow(static_cast<std::size_t>(literal.size))) {
    return fail("[UNAVAILABLE] Too many literals in transit; try again later");
  }
  return {};
}

// First waits at most kStackReleaseAfter, or until the deadline if sooner; if no input came by
// then the client is quiet, so unused stack and a large read buffer are given back before the real
// read blocks until the deadline. A time-out maps to Timeout and any other read error to Closed.
Session::ReadResult Session::readMore(net::Deadline deadline) {
  conn_->setReadDeadline(deadline);
  // A client silent for a while finds this thread holding only the stack it
  // waits on: what deeper commands touched goes back to the system.
  // The same for a read buffer grown by a burst of input.
  if (net::waitForInputOr(*conn_, -1, std::min(deadline, net::after(kStackReleaseAfter))) == net::InputWait::Timeout) {
    net::releaseUnusedStack();
    sizeReadBuffer(kReadBufferSmall);
  }
  // The buffer is allocated lazily on the first read.
  if (!readBuf_) sizeReadBuffer(kReadBufferSmall);
  auto n = conn_->read(std::span<char>(readBuf_.get(), readBufSize_));
  if (!n) return n.error().isTimeout() ? ReadResult::Timeout : ReadResult::Closed;
  parser_.feed(std::string_view(readBuf_.get(), *n));
  // A read that filled the buffer: more is on its way (a literal, most often).
  if (*n == readBufSize_) sizeReadBuffer(kReadBufferLarge);
  return ReadResult::Ok;
}

// Contents are not kept on resize; callers resize only after the last read's bytes were fed to the
// parser, and make_unique_for_overwrite leaves the new buffer uninitialized.
void Session::sizeReadBuffer(std::size_t size) {
  if (readBuf_ && readBufSize_ == size) return;
  readBuf_ = std::make_unique_for_overwrite<char[]>(size);
  readBufSize_ = size;
}

// Before login the shorter pre-login time-out applies; Authenticated and Selected both use
// afterLogin.
net::Deadline Session::idleDeadline() const {
  const SessionTimeouts& t = config_->timeouts;
  return net::after(state_ == SessionState::NotAuthenticated ? t.beforeLogin : t.afterLogin);
}

// A command not allowed in this state, or a handler reply of Bad, goes through onBad and counts;
// anything else resets the count. Done means the handler already answered, so nothing more is
// sent; otherwise changes are reported first, with expunges only where the entry allows them.
void Session::dispatch(Command& cmd) {
  const CommandEntry& entry = findCommand(cmd.name);
  if ((entry.states & stateBit(state_)) == 0) {
    onBad(cmd.tag, stateError(state_, entry.states));
    return;
  }
  Reply reply = entry.handler(*this, cmd);
  if (reply.kind == Reply::Kind::Bad) {
    onBad(cmd.tag, reply.text);
    return;
  }
  badCommands_ = 0;
  if (reply.kind == Reply::Kind::Done) return;
  reportChanges(entry.expungeAllowed);
  tagged(cmd.tag, reply.kind == Reply::Kind::Ok ? "OK" : "NO", reply.text);
}

// On the failure that reaches kMaxAuthFailures the NO is sent here ahead of the BYE, and Done
// keeps dispatch from sending a second reply. Success switches the parser to its after-login
// limits and returns the capability list of the new state.
Reply Session::login(const Command& cmd, const std::string& user, const std::string& password) {
  auto u = config_->backend->Login(connInfo(), user, password);
  if (!u) {
    if (++authFailures_ >= kMaxAuthFailures) {
      tagged(cmd.tag, "NO", u.error().text());
      untagged("BYE Too many failed logins");
      end();
      return Reply::done();
    }
    return Reply::no(u.error().text());
  }
  user_ = std::move(*u);
  state_ = SessionState::Authenticated;
  parser_.setLimits(Parser::afterLogin());
  return Reply::ok(fmt::format("[CAPABILITY {}] Logged in", capabilities()));
}

void Session::select(MailboxPtr mailbox, bool readOnly) {
  mailbox_ = std::move(mailbox);
  readOnly_ = readOnly;
  state_ = SessionState::Selected;
}

// Dropping the mailbox also clears the client view; the state falls back to Authenticated only
// from Selected.
void Session::deselect() {
  mailbox_.reset();
  view_.clear();
  readOnly_ = false;
  if (state_ == SessionState::Selected) state_ = SessionState::Authenticated;
}

// run() calls this once its loop ends; the result of the user's Logout is ignored.
void Session::logout() {
  mailbox_.reset();
  if (user_) (void)user_->Logout();
  user_.reset();
  state_ = SessionState::Logout;
}

// Pending output goes out in the clear before the handshake begins. On failure the session ends;
// on success the output writes to the TLS connection.
bool Session::startTls() {
  if (!out_.flush()) return false;
  // Bytes that came with STARTTLS were sent in the clear: never commands.
  parser_.discardBuffered();
  auto tls = config_->startTls(conn_, net::after(config_->timeouts.tlsHandshake));
  if (!tls) {
    LOG("[IMAP] STARTTLS failed: {}", tls.error().text());
    end();
    return false;
  }
  conn_ = std::move(*tls);
  out_.setConn(conn_.get());
  return true;
}

Session::LineStatus Session::readLine(std::string& line, bool maskInTrace,
                                      std::optional<std::chrono::milliseconds> pollEvery,
                                      const std::function<void()>& onPoll, std::optional<net::Deadline> until,
                                      ChangeWatch* watch) {
  // A watch needs a descriptor to poll beside it; memory connections have none.
  if (watch != nullptr && conn_->fd() < 0) watch = nullptr;
  // A watch takes the place of timed polling, so onPoll then runs only when the watch fires.
  if (watch != nullptr) pollEvery.reset();
  net::Deadline nextPoll = pollEvery ? net::after(*pollEvery) : net::kNoDeadline;
  // Only what the client sends moves the idle deadline on, never a poll.
  net::Deadline giveUp = until ? *until : idleDeadline();
  while (true) {
    // A line already buffered returns without any read.
    switch (parser_.nextLine(line)) {
      case Parser::LineKind::Line:
        if (trace_) trace_->received(maskInTrace ? std::string_view("***") : parser_.frame());
        return LineStatus::Line;
      case Parser::LineKind::TooLong:
        if (trace_) trace_->received("(line too long)");
        return LineStatus::TooLong;
      case Parser::LineKind::NeedMore: break;
    }
    if (!out_.flush()) return LineStatus::Closed;
    out_.trim();
    if (watch != nullptr) {
      // Waits on the connection and the watch descriptor together until giveUp; a wake-up clears
      // the watch, runs onPoll and loops without moving giveUp, while input falls through to the
      // read below.
      const net::InputWait w = net::waitForInputOr(*conn_, watch->fd(), giveUp);
      if (w == net::InputWait::Timeout) {
        untagged(kIdleBye);
        return LineStatus::Closed;
      }
      if (w == net::InputWait::Woken) {
        watch->clear();
        if (onPoll) onPoll();
        continue;
      }
    }
    // Times out at whichever comes first, the next poll or giveUp.
    const ReadResult r = readMore(std::min(nextPoll, giveUp));
    if (r == ReadResult::Closed) return LineStatus::Closed;
    if (r == ReadResult::Ok) {
      if (!until) giveUp = idleDeadline();
      continue;
    }
    // A time-out before the poll is due means giveUp passed. Example: pollEvery 30 s and a 30 min
    // idle limit: each silent 30 s ends in onPoll and a new nextPoll, until the read reaches
    // giveUp and BYE is sent.
    if (!pollEvery || net::Clock::now() < nextPoll) {
      untagged(kIdleBye);
      return LineStatus::Closed;
    }
    if (onPoll) onPoll();
    nextPoll = net::after(*pollEvery);
  }
}

// Only in the Selected state with a mailbox; a failed VisibleUids skips the report. EXPUNGE lines
// follow the order sync returns, then one EXISTS with the view's new size.
void Session::reportChanges(bool allowExpunge) {
  if (state_ != SessionState::Selected || !mailbox_) return;
  auto uids = mailbox_->VisibleUids();
  if (!uids) return;  // the mailbox's own operations report its trouble
  const ClientView::Changes changes = view_.sync(*uids, allowExpunge);
  for (uint32_t seq : changes.expunged) untagged(fmt::format("{} EXPUNGE", seq));
  if (changes.exists) untagged(fmt::format("{} EXISTS", view_.size()));
}

void Session::reportFlagChanges(std::optional<uint64_t>& cursor) {
  if (state_ != SessionState::Selected || !mailbox_) return;
  auto changes = mailbox_->FlagChanges(cursor);
  if (!changes) return;
  for (const FlagChange& c : *changes) {
    const uint32_t seq = view_.seqOf(c.uid);
    // e.g. a change for a uid at sequence 5 becomes "* 5 FETCH (FLAGS " followed by its flag list
    // and ")".
    if (seq == 0) continue;  // not known to the client (yet)
    std::string line = fmt::format("{} FETCH (FLAGS ", seq);
    appendFlagList(line, c.flags);
    line += ")";
    untagged(line);
  }
}

}  // namespace pw::imap
