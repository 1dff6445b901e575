// The command loop of a POP3 session. Trusts: nothing the client sends;
// bounds: line length, deadlines and consecutive failures (pop3_limits.h).
#include "pop3/pop3_session.h"

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "net/socket.h"
#include "pop3/command_line.h"
#include "pop3/pop3_limits.h"
#include "pop3/pop3_server.h"

namespace pw::pop3 {

// Which command runs in which state. CAPA is answered in both.
const POP3Session::CommandSpec POP3Session::kCommands[] = {
    {State::Authorization, "STLS", Arity::None, &POP3Session::handleSTLS},
    {State::Authorization, "USER", Arity::One, &POP3Session::handleUser},
    {State::Authorization, "PASS", Arity::One, &POP3Session::handlePass},
    {State::Authorization, "CAPA", Arity::None, &POP3Session::handleCapa},
    {State::Authorization, "QUIT", Arity::Any, &POP3Session::quitAuthorization},
    {State::Transaction, "STAT", Arity::None, &POP3Session::handleStat},
    {State::Transaction, "LIST", Arity::NoneOrOne, &POP3Session::handleList},
    {State::Transaction, "UIDL", Arity::NoneOrOne, &POP3Session::handleUidl},
    {State::Transaction, "RETR", Arity::One, &POP3Session::handleRetr},
    {State::Transaction, "DELE", Arity::One, &POP3Session::handleDele},
    {State::Transaction, "NOOP", Arity::None, &POP3Session::handleNoop},
    {State::Transaction, "RSET", Arity::None, &POP3Session::handleRset},
    {State::Transaction, "CAPA", Arity::None, &POP3Session::handleCapa},
    {State::Transaction, "QUIT", Arity::Any, &POP3Session::quitTransaction},
};

namespace {

// Failure texts are classified by the words they contain, so the texts that fail() is given
// elsewhere decide which reply the client sees.
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

// tlsActive_ starts equal to isSSL_ because a connection from the implicit-TLS listener is TLS
// from the start. The reader and writer use conn_'s raw pointer, so conn_ must outlive them; it is
// declared before them.
POP3Session::POP3Session(std::shared_ptr<const POP3Server> server, net::ConnPtr conn, bool isSSL)
    : server_(std::move(server)),
      conn_(std::move(conn)),
      reader_(conn_.get(), kReadBufferSize),
      writer_(conn_.get(), kWriteBufferSize),
      remoteAddr_(conn_->remoteAddr()),
      isSSL_(isSSL),
      tlsActive_(isSSL) {}

void POP3Session::handle() {
  try {
    // This first deadline bounds the greeting and everything until the loop arms its own read
    // deadline; each cycle then arms a fresh 180-second one.
    conn_->setDeadline(net::after(kSessionStartDeadline));
    LOG("POP3 {} session started for {}", isSSL_ ? "SSL" : "standard", remoteAddr_);
    sendResponse(isSSL_ ? "+OK POP3 SSL server ready" : "+OK POP3 server ready");
    for (;;) {
      const net::Deadline deadline = net::after(kCommandReadDeadline);
      conn_->setReadDeadline(deadline);
      // Reset every cycle, so only a socket failure in the current cycle ends the session after
      // its -ERR reply.
      socketFailed_ = false;
      waitForCommand(deadline);
      Status st = handleCommand();
      // A successful cycle resets the count, so only failures in a row add up. Four failures, a
      // success, then four more never close the session.
      if (st) {
        errorCount_ = 0;
        if (quit_) break;
        continue;
      }
      // End of stream ends the session quietly, with no reply and no failure counted. readFailure
      // reports a reset connection this way too.
      if (st.error().isEof()) {
        LOG("Client {} closed connection", remoteAddr_);
        break;
      }
      // With kMaxErrors at 5, the fifth failing cycle in a row gets this fixed reply instead of
      // its own text, then the session ends.
      if (++errorCount_ >= kMaxErrors) {
        LOG("too many consecutive errors ({}) from {}, closing connection", errorCount_, remoteAddr_);
        conn_->setWriteDeadline(net::after(kLoopReplyDeadline));
        (void)sendResponseNoFail("-ERR Too many errors, connection closed");
        break;
      }
      // Any other failure is answered with a text derived from the error and the loop goes on,
      // unless the socket itself failed. The reply's own write result is ignored.
      std::string reply = "-ERR " + failureReplyText(st.error());
      conn_->setWriteDeadline(net::after(kLoopReplyDeadline));
      (void)sendResponseNoFail(reply);
      if (socketFailed_) break;
    }
  } catch (const std::exception& e) {
    // An exception escaping a command ends the session after being logged; the connection is still
    // closed below.
    LOG("Error in POP3 session of {}: {}", remoteAddr_, e.what());
  }
  conn_->close();
  LOG("POP3 connection closed from {}", remoteAddr_);
}

void POP3Session::waitForCommand(net::Deadline deadline) {
  // Between commands the client has most often sent nothing yet: waiting
  // first spares the read that would only find that out.
  if (reader_.buffered() > 0) return;
  // Waits at most 250 ms, or less when the read deadline is nearer. On timeout the idle session
  // frees RETR's reply buffer and releases unused stack; swapping with an empty string drops the
  // capacity, which clear() would keep.
  if (net::waitForInputOr(*conn_, -1, std::min(deadline, net::after(kIdleReleaseAfter))) == net::InputWait::Timeout) {
    std::string().swap(replyBuffer_);
    net::releaseUnusedStack();
  }
}

Status POP3Session::handleCommand() {
  // Peeking leaves the byte buffered for the line read below. 0x16 is the TLS handshake record
  // type, so a TLS hello on a plain connection is refused before it is read as a line. Its "SSL
  // handshake" text selects the reply in failureReplyText.
  auto first = reader_.peekByte();
  if (!first) return readFailure(std::move(first).error());
  if (*first == '\x16') {
    LOG("检测到来自 {} 的SSL握手尝试，但当前连接不是SSL模式。客户端应该使用995端口或STLS命令", remoteAddr_);
    return fail("SSL handshake detected on non-SSL connection");
  }
  auto line = reader_.readLine(kMaxCommandLine);
  if (!line) {
    // An over-long line fails only this cycle. Per kMaxCommandLine's rule, the rest of it up to
    // its LF is skipped rather than read as a new command.
    if (line.error().is(ErrorKind::TooLong)) {
      LOG("Command line too long from {} (more than {} bytes)", remoteAddr_, kMaxCommandLine);
      return failf("command line too long (more than {} bytes)", kMaxCommandLine);
    }
    return readFailure(std::move(line).error());
  }
  if (!hasOnlyCommandCharacters(*line)) {
    LOG("收到包含非ASCII字符的命令，可能是SSL/TLS尝试或二进制数据：{} ({})", remoteAddr_, binaryLineForLog(*line));
    // The words "binary data" make failureReplyText give the fixed "Invalid binary data received"
    // reply.
    return fail("invalid binary data in command");
  }
  std::string_view trimmed = trimCommand(*line);
  // A blank line succeeds with no reply, so it also resets the consecutive-failure count.
  if (trimmed.empty()) {
    LOG("Received empty command from {}", remoteAddr_);
    return {};
  }
  // The line's only words not fixed here are the command's: the quiet log
  // shows it only when they hold a marker word.
  if (log::writesEveryLine() || LogFilter{}.shows(trimmed)) {
    // lineForLog is told whether login is still in progress, the state in which a PASS line must
    // not show its password.
    LOG("Received command from {}: {}", remoteAddr_, lineForLog(trimmed, state_ == State::Authorization));
  }
  return dispatch(trimmed);
}

Status POP3Session::dispatch(std::string_view line) {
  CommandLine cmd = splitCommand(line);
  // The argument count is captured once. The switch covers every Arity; the final false is reached
  // only for a value outside them.
  auto allows = [n = cmd.args.size()](Arity arity) {
    switch (arity) {
      case Arity::None: return n == 0;
      case Arity::One: return n == 1;
      case Arity::NoneOrOne: return n <= 1;
      case Arity::Any: return true;
    }
    return false;
  };
  // Only entries of the current state match, so a verb of the other state, such as STAT before
  // login, gets the invalid-command failure, not a wrong-arity one.
  for (const auto& spec : kCommands) {
    if (spec.state != state_ || spec.verb != cmd.verb) continue;
    if (!allows(spec.arity)) {
      LOG("Invalid {} command from {}: wrong number of arguments", spec.verb, remoteAddr_);
      return failf("invalid {} command", spec.verb);
    }
    return (this->*spec.run)(cmd.args);
  }
  const char* during = state_ == State::Authorization ? "authorization" : "transaction";
  // Before login an unrecognised verb is logged as kHiddenLine, so an arbitrary line typed before
  // authentication is not written to the log.
  const bool hide = state_ == State::Authorization && !isKnownVerb(cmd.verb);
  LOG("Invalid command {} from {} during {}", hide ? std::string(kHiddenLine) : cmd.verb, remoteAddr_, during);
  return failf("invalid command during {}", during);
}

Status POP3Session::readFailure(Error e) {
  switch (e.kind()) {
    case ErrorKind::Eof: return fail(std::move(e));
    case ErrorKind::Timeout: LOG("Read timeout from {}: {}", remoteAddr_, e); return fail("read timeout");
    // A reset is reported as kind Eof, so the loop ends the session quietly as for an orderly
    // close.
    case ErrorKind::Reset: LOG("Client {} abruptly closed connection", remoteAddr_); return fail("EOF", ErrorKind::Eof);
    // Any other read error counts as a socket failure: the loop replies "-ERR" and then ends the
    // session.
    default: LOG("Error reading command from {}: {}", remoteAddr_, e); return socketFailure(std::move(e));
  }
}

Status POP3Session::socketFailure(Error e) {
  // A broken TLS layer fails every later operation at once, so the failure
  // limit ends such a session quickly; only the socket's own failures end it
  // here.
  if (!e.is(ErrorKind::Tls)) socketFailed_ = true;
  return fail(std::move(e));
}

std::string POP3Session::failureReplyText(const Error& e) const {
  const std::string& text = e.text();
  // On a plain connection the reply names the TLS port: with tlsPort 995 it reads "Not SSL
  // connection. Use port 995 for SSL or STLS command for upgrading".
  if (contains(text, "SSL handshake")) {
    if (isSSL_) return "SSL negotiation failed";
    LOG("SSL handshake attempt from {} on non-SSL port", remoteAddr_);
    return fmt::format("Not SSL connection. Use port {} for SSL or STLS command for upgrading", server_->tlsPort);
  }
  if (contains(text, "binary data")) {
    LOG("Binary data received from {}", remoteAddr_);
    return "Invalid binary data received";
  }
  // Texts mentioning a connection or a timeout, such as "read timeout", get a generic reply
  // instead of the lower layer's detail.
  if (contains(text, "connection") || contains(text, "timeout")) return "Server error";
  LOG("Error handling command from {}: {}", remoteAddr_, e);
  // A reply is one line, whatever a lower layer put into its text.
  std::string reply = text;
  // A text "bad\r\nline" becomes "bad  line", so the -ERR reply cannot split into extra lines that
  // the client would read as further replies.
  for (char& c : reply) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return reply;
}

}  // namespace pw::pop3
