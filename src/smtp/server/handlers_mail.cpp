// MAIL, RCPT and DATA: one mail transaction.
#include <fmt/format.h>

#include "smtp/server/connection.h"
#include "smtp/server/data_reader.h"
#include "smtp/server/smtp_command.h"

namespace pw::smtp {

namespace {

// Whether `text` begins with an enhanced status code of class `cls`
// (RFC 3463: "5.7.1 "), which a refusal then carries as it stands.
bool startsWithEnhancedCode(std::string_view text, char cls) {
  if (text.size() < 6 || text[0] != cls || text[1] != '.') return false;
  std::size_t i = 2, dots = 0, run = 0;
  for (; i < text.size() && text[i] != ' '; ++i) {
    if (text[i] == '.') {
      if (run == 0 || ++dots > 1) return false;
      run = 0;
    } else if (text[i] >= '0' && text[i] <= '9' && run < 3) {
      ++run;
    } else {
      return false;
    }
  }
  return dots == 1 && run > 0 && i < text.size();
}

}  // namespace

Connection::Next Connection::handleMail(const std::string& arg) {
  if (!session_) return reply(503, "5.5.1 Error: send HELO/EHLO first");
  if (inTransaction_) return reply(503, "5.5.1 Error: nested MAIL command");
  auto path = parsePathArgument(arg, "FROM");
  if (!path) return replyError(path.error());
  // A declared size over the limit is refused here, before the session hears of it.
  auto opts = parseMailParams(path->params, settings_.maxMessageBytes);
  if (!opts) return replyError(opts.error());
  if (auto st = session_->Mail(path->address, *opts); !st) return reply(451, "4.0.0 " + st.error().text());
  inTransaction_ = true;
  recipients_ = 0;
  return reply(250, "2.1.0 OK");
}

Connection::Next Connection::handleRcpt(const std::string& arg) {
  if (!session_) return reply(503, "5.5.1 Error: send HELO/EHLO first");
  if (!inTransaction_) return reply(503, "5.5.1 Error: need MAIL command");
  auto path = parsePathArgument(arg, "TO");
  if (!path) return replyError(path.error());
  if (!path->params.empty()) return reply(555, "5.5.4 Unsupported parameter " + path->params.front().key);
  if (path->address.empty()) return reply(501, "5.1.3 Bad recipient address syntax");
  if (settings_.maxRecipients > 0 && recipients_ >= settings_.maxRecipients) {
    return reply(452, "4.5.3 Error: too many recipients");
  }
  if (auto st = session_->Rcpt(path->address); !st) {
    if (st.error().code() == 550) {
      const std::string& text = st.error().text();
      return reply(550, startsWithEnhancedCode(text, '5') ? text : "5.1.3 " + text);
    }
    return reply(451, "4.0.0 " + st.error().text());
  }
  ++recipients_;
  return reply(250, "2.1.5 OK");
}

Connection::Next Connection::handleData(const std::string& arg) {
  if (!session_) return reply(503, "5.5.1 Error: send HELO/EHLO first");
  if (!inTransaction_) return reply(503, "5.5.1 Error: need MAIL command");
  if (recipients_ == 0) return reply(503, "5.5.1 Error: need RCPT command");
  if (!arg.empty()) return reply(501, "5.5.4 Syntax: DATA");
  if (reply(354, "Start mail input; end with <CR><LF>.<CR><LF>") == Next::Stop) return Next::Stop;

  // Each read waits at most the read time-out, and the message as a whole
  // the data time-out: a client that drips its data cannot hold the
  // connection for ever.
  wire_.setReadLimit(net::after(settings_.dataTimeout));
  MessageReader reader(wire_, settings_.maxMessageBytes);
  Status result = session_->Data(reader);
  // Whatever Data read, the rest of the message is not a command: read it to
  // its terminating line (past the size limit too, so that the client gets a
  // reply instead of a reset it would retry).
  Status drained = reader.drain();
  wire_.setReadLimit(net::kNoDeadline);
  session_->Reset();
  endTransaction();
  // A connection that failed inside the data has lost its place: no reply
  // can be trusted to reach the client in step.
  if (!drained) return stopOn(drained.error());
  return replyToData(result, reader.tooBig());
}

Connection::Next Connection::replyToData(const Status& result, bool tooBig) {
  // A message past the size limit is refused as such, whether the session
  // gave up on it or took it cut short (the client must not believe it was
  // delivered whole).
  if (tooBig) return reply(552, "5.3.4 Max message size exceeded");
  if (result) return reply(250, "2.0.0 OK: queued");
  const Error& e = result.error();
  // 451: the message could not be kept safely; the client is to try again.
  if (e.code() == 451) return reply(451, "4.3.0 " + e.text());
  return reply(554, "5.0.0 Error: transaction failed, blame it on the weather: " + e.text());
}

}  // namespace pw::smtp
