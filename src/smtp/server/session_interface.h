// The interface between the SMTP engine and the rest of the system.
//
// The engine (smtp_server.h) speaks the protocol and knows nothing of mailboxes;
// it calls a Backend once per HELO/EHLO for a Session, and the Session's
// operations in protocol order. Everything the engine needs from the system
// is here, and nothing else.
//
// Call order, per connection (one thread):
//   NewSession            at every HELO/EHLO; the session made before is
//                         dropped without Logout (its sender, recipients and
//                         authentication go with it). STARTTLS drops the
//                         session in the same way; the client greets again
//                         over TLS, and the next session sees a TLS conn
//   AuthPlain             at AUTH PLAIN, at most once per connection with
//                         success (a later AUTH gets 503 from the engine, also
//                         after a new EHLO; only STARTTLS forgets it); never
//                         during a transaction
//   Mail, Rcpt..., Data   one transaction; Rcpt only after Mail, Data only
//                         after at least one successful Rcpt
//   Reset                 after every Data (whatever its result) and on RSET
//   Logout                when the connection ends, on the current session
//
// Errors: a Status error's text goes to the client inside the reply (see the
// table at each operation), with line breaks and control characters replaced
// by spaces. Never put a password or AUTH data into an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "net/conn.h"

namespace pw::smtp {

// The text of the error a DataReader gives at the normal end of the data
// (ErrorKind::Eof).
inline constexpr const char* kEndOfData = "EOF";
// The text of the error a DataReader gives when the connection ended before
// the terminating line (ErrorKind::Reset: the stream broke off, it did not end).
inline constexpr const char* kUnexpectedEof = "unexpected EOF";
// The text of the error a DataReader gives once the message grows beyond the
// listener's size limit (ErrorKind::Other, code 552). It contains none of the
// words by which connection errors are recognised ("EOF", "i/o timeout", ...).
inline constexpr const char* kMessageTooBig = "552 5.3.4 Max message size exceeded";

// The message text of one DATA command, as Session::Data reads it.
//
// What it gives: the message with the dot-stuffing removed and the line
// endings kept exactly as sent. Only CR LF "." CR LF ends the data; a bare
// LF "." LF or LF "." CR LF is message text. Each read fills the whole buffer
// except at the end of the data, so chunk boundaries never depend on how the
// network split the bytes.
//
// How it ends, as the error of read():
//   ErrorKind::Eof, text "EOF"        the terminating line was reached: the
//                                     message is complete
//   kMessageTooBig (code 552)         the message passed the size limit
//   kUnexpectedEof (ErrorKind::Reset) the connection ended before the
//                                     terminating line
//   the connection's own error        e.g. "... i/o timeout" (ErrorKind::Timeout)
// After an error every later read gives the same error. Only the first kind
// means the message is complete.
//
// Data may return before the end: the engine then reads the rest of the
// message and drops it, so that the connection stays in step with the client.
// The reader belongs to the engine and lives for one Data call.
class DataReader {
 public:
  virtual ~DataReader() = default;
  // Reads up to buf.size() bytes (> 0) of the message, or fails as above.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

// BODY parameter of MAIL FROM (RFC 1652).
enum class BodyType {
  None,         // not given
  SevenBit,     // BODY=7BIT
  EightBitMime  // BODY=8BITMIME
};

// The parameters of MAIL FROM that the engine understood.
struct MailOptions {
  // SIZE= as declared by the client (RFC 1870), 0 when not given. The engine
  // has already refused a size above the limit.
  int64_t size = 0;
  BodyType body = BodyType::None;
  // AUTH= (RFC 4954), xtext-decoded; the empty text for AUTH=<>; absent when
  // not given. The client's claim only: it proves nothing.
  std::optional<std::string> auth;
};

// The state of one SMTP conversation between two HELO/EHLO commands.
// Used only by the thread that serves its connection.
class Session {
 public:
  virtual ~Session() = default;

  // Right after NewSession: the name the client greeted with (the first word
  // of its HELO/EHLO argument), whether it used EHLO, and the host name this
  // server announces. Only recorded, for the trace header of each message.
  virtual void Hello(const std::string& /*clientName*/, bool /*extended*/, const std::string& /*serverName*/) {}
  // AUTH PLAIN with the authentication identity and password (the engine has
  // refused an authorization identity that differs). Error with code 535
  // (wrong credentials) → 535 5.7.8, any other error (a temporary failure)
  // → 454 4.7.0, each with the error's text; the client may try again.
  virtual Status AuthPlain(const std::string& username, const std::string& password) = 0;
  // MAIL FROM; `from` is empty for the null reverse path "<>". Error → 451
  // 4.0.0 and the error's text.
  virtual Status Mail(const std::string& from, const MailOptions& opts) = 0;
  // RCPT TO, one recipient. Error with code 550 (an address this system will
  // never take) → 550 and the error's text, after "5.1.3 " unless the text
  // starts with an enhanced status code of its own ("5.7.1 ..."); any other
  // error (a temporary failure) → 451 4.0.0 and the error's text. The
  // recipient is not counted and the transaction goes on.
  virtual Status Rcpt(const std::string& to) = 0;
  // DATA: reads the message from `r` and takes responsibility for it.
  //   none                   → 250 2.0.0 "OK: queued"
  //   error with code() 451  → "451 4.3.0 " and the error's text (the client
  //                            retries later)
  //   any other error        → 554 5.0.0 "Error: transaction failed, blame it
  //                            on the weather: " and the error's text
  // When the connection failed during the data (time-out, reset, unexpected
  // EOF) no reply can be given: the engine closes the connection.
  virtual Status Data(DataReader& r) = 0;
  // Ends the current transaction (after every Data, and on RSET).
  virtual void Reset() = 0;
  // The connection ended.
  virtual void Logout() = 0;
};

// Makes the sessions. One Backend serves every listener and connection:
// NewSession is called concurrently from the threads of many connections and
// must be thread-safe.
class Backend {
 public:
  virtual ~Backend() = default;
  // A new session for the connection `conn` (alive while the session is); the
  // session may read its address and TLS state and set keep-alive, but never
  // reads, writes or closes it. Never fails.
  virtual std::unique_ptr<Session> NewSession(net::Conn& conn) = 0;
};

}  // namespace pw::smtp
