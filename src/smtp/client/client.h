// The SMTP client of the outbound relay (RFC 5321, RFC 3207 STARTTLS,
// RFC 6152 8BITMIME).
//
// Trusts: nothing the remote server sends; its reply texts only ever reach
// error texts (and so the log, which escapes line breaks). Bounds: a reply
// line by kMaxClientReplyLine, a reply by kMaxClientReplyLines, each reply by
// ClientTimeouts::reply, the data transfer and the reply to its end by
// ClientTimeouts::dataEnd. Addresses and names that would break a command
// line (CR, LF or any other control character) are refused before anything
// is sent.
//
// A Client owns its connection and is used by one thread. After an I/O or
// protocol failure (time-out, end of stream, malformed reply, failed TLS
// handshake) the stream is out of step with the server: every later call
// fails at once with that same error. A reply with an unexpected code leaves
// the client usable; its error text is "ddd text" and carries the code.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/buffered.h"
#include "net/conn.h"
#include "smtp/client/client_reply.h"
#include "smtp/client/dot_encoder.h"

namespace pw::smtp {

struct ClientTimeouts {
  std::chrono::milliseconds reply = std::chrono::minutes(5);     // each command and its reply
  std::chrono::milliseconds dataEnd = std::chrono::minutes(12);  // the data, and the reply to its end
};

class Client {
 public:
  // Reads the server's greeting on `conn`; fails unless it is 220 (the
  // connection is closed then).
  static Result<Client> start(net::ConnPtr conn, const ClientTimeouts& timeouts = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();  // closes the connection (no QUIT)

  // EHLO localName, or HELO localName when EHLO is refused. The extensions
  // of the EHLO reply are kept (none after HELO).
  Status hello(const std::string& localName);
  // Whether the last EHLO reply named the extension (any letter case).
  bool hasExtension(std::string_view keyword) const;
  // STARTTLS (expects 220), a TLS handshake without certificate verification
  // and with SNI = serverName, then EHLO again with the name given to hello().
  // A refused STARTTLS leaves the connection usable in clear; a failed
  // handshake breaks the client.
  Status startTLS(const std::string& serverName);
  bool isTls() const;

  // MAIL FROM:<from>, with BODY=8BITMIME when the server offers 8BITMIME;
  // expects 250.
  Status mail(const std::string& from);
  // RCPT TO:<to>; expects 25x.
  Status rcpt(const std::string& to);
  // DATA; expects 354. Then writeData() any number of times and endData().
  Status data();
  // Sends message bytes: every line end as CR LF, dot-stuffed (DotEncoder).
  Status writeData(std::string_view bytes);
  // Sends the terminating line; expects 250.
  Status endData();
  // QUIT (expects 221), then closes the connection whatever the outcome.
  Status quit();
  // Closes the connection without QUIT.
  void close();

 private:
  explicit Client(net::ConnPtr conn, const ClientTimeouts& timeouts);

  Status send(std::string_view line, std::chrono::milliseconds timeout);
  Result<Reply> readReply(std::chrono::milliseconds timeout);
  // Sends `line` (CR LF appended) and reads a reply that must match `expect`.
  Result<Reply> cmd(int expect, const std::string& line);
  Status ehlo();
  Unexpected broke(Error e);  // marks the stream as out of step, closes it, returns e

  net::ConnPtr conn_;
  net::BufferedReader reader_;
  ReplyParser parser_;
  ClientTimeouts timeouts_;
  std::string localName_;
  std::map<std::string, std::string> extensions_;  // upper-case keyword -> parameters
  DotEncoder encoder_;
  std::string scratch_;         // encoded data waiting to be written
  net::Deadline dataDeadline_;  // bounds the data transfer
  std::optional<Error> broken_;
};

}  // namespace pw::smtp
