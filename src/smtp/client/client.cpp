/*
 * Runs one SMTP session over an owned connection. cmd() sends a line, reads a whole reply with
 * ReplyParser and checks its code. Any I/O or parse failure goes through broke(), which keeps the
 * first error and closes the connection, so every later call fails with it. A reply with the wrong
 * code only fails that call. ehlo() fills extensions_, which mail() consults for 8BITMIME. The
 * expected order is start(), hello(), an optional startTLS(), mail(), rcpt(), data(), writeData()
 * any number of times, endData(), and quit().
 */
#include "smtp/client/client.h"

#include <utility>

#include "base/text.h"
#include "tls/context.h"

namespace pw::smtp {

namespace {

// What one writeData() call encodes and writes at a time, so that a large
// message never needs a second copy of itself in memory.
constexpr std::size_t kDataChunk = 64 * 1024;

// A command argument must not be able to end the command line or start
// another one.
Status checkLine(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // An empty argument passes. Only bytes below 0x20 and DEL are refused, so CR and LF can never
    // end the command early.
    if (u < 0x20 || u == 0x7f) return fail("smtp: a command line must not contain control characters");
  }
  return {};
}

}  // namespace

Client::Client(net::ConnPtr conn, const ClientTimeouts& timeouts)
    : conn_(std::move(conn)), reader_(conn_.get()), timeouts_(timeouts) {}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Client::~Client() { close(); }

Result<Client> Client::start(net::ConnPtr conn, const ClientTimeouts& timeouts) {
  Client c(std::move(conn), timeouts);
  auto greeting = c.readReply(timeouts.reply);
  if (!greeting) return fail(std::move(greeting).error());
  // On any failure the local c is destroyed on return, and its destructor closes the connection.
  if (greeting->code != 220) return fail(replyError(*greeting));
  return c;
}

void Client::close() {
  if (conn_) conn_->close();
}

bool Client::isTls() const { return conn_ && conn_->isTls(); }

Unexpected Client::broke(Error e) {
  // Only the first error is kept, so later calls report the original cause rather than the close
  // that followed it.
  if (!broken_) broken_ = e;
  close();
  return fail(std::move(e));
}

Status Client::send(std::string_view line, std::chrono::milliseconds timeout) {
  if (broken_) return fail(*broken_);
  conn_->setWriteDeadline(net::after(timeout));
  auto w = conn_->write(line);
  if (!w) return broke(std::move(w).error());
  return {};
}

Result<Reply> Client::readReply(std::chrono::milliseconds timeout) {
  if (broken_) return fail(*broken_);
  // One deadline covers the whole reply, all of its continuation lines included, not each line.
  // The reset drops any partial reply left by an earlier failed read.
  conn_->setReadDeadline(net::after(timeout));
  parser_.reset();
  for (;;) {
    auto line = reader_.readLine(kMaxClientReplyLine);
    if (!line) {
      if (line.error().is(ErrorKind::TooLong)) {
        return broke(Error(fmt::format("smtp: reply line longer than {} bytes", kMaxClientReplyLine)));
      }
      return broke(std::move(line).error());
    }
    auto done = parser_.feed(*line);
    // A malformed line breaks the client as well, because the rest of that reply is still unread
    // on the stream.
    if (!done) return broke(std::move(done).error());
    if (*done) return parser_.take();
  }
}

Result<Reply> Client::cmd(int expect, const std::string& line) {
  if (auto s = send(line + "\r\n", timeouts_.reply); !s) return fail(std::move(s).error());
  auto reply = readReply(timeouts_.reply);
  if (!reply) return reply;
  // A code mismatch returns the "ddd text" error without breaking the client, so the caller can go
  // on, as hello() does by falling back to HELO.
  if (!codeMatches(reply->code, expect)) return fail(replyError(*reply));
  return reply;
}

Status Client::ehlo() {
  auto reply = cmd(250, "EHLO " + localName_);
  if (!reply) return fail(std::move(reply).error());
  extensions_.clear();
  // The first line greets; each further line is "KEYWORD [parameters]".
  for (std::size_t i = 1; i < reply->lines.size(); ++i) {
    std::string_view line = reply->lines[i];
    const auto sp = line.find(' ');
    std::string keyword(line.substr(0, sp));
    for (char& ch : keyword) {
      // Keywords are upper-cased in ASCII, so a "8bitmime" line is stored as "8BITMIME". A line
      // such as "SIZE 35882577" is stored as "SIZE" with the value "35882577". A repeated keyword
      // keeps the later line's parameters.
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    extensions_[keyword] = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
  }
  return {};
}

Status Client::hello(const std::string& localName) {
  if (auto s = checkLine(localName); !s) return s;
  localName_ = localName;
  // Any EHLO failure, a broken stream included, falls back to HELO. On a broken client the HELO
  // then fails at once with the stored error.
  if (ehlo()) return {};
  extensions_.clear();
  auto reply = cmd(250, "HELO " + localName_);
  if (!reply) return fail(std::move(reply).error());
  return {};
}

bool Client::hasExtension(std::string_view keyword) const {
  for (const auto& [k, v] : extensions_) {
    if (equalFold(k, keyword)) return true;
  }
  return false;
}

Status Client::startTLS(const std::string& serverName) {
  auto reply = cmd(220, "STARTTLS");
  if (!reply) return fail(std::move(reply).error());
  // Whatever the server sent after its 220 came before the handshake and was
  // not protected by it: never take it as a reply.
  reader_.discardBuffered();
  // The handshake is bounded by the reply timeout. Afterwards the reader is rebound to the TLS
  // connection, and the pre-TLS extension list is dropped before the fresh EHLO.
  auto tls = tls::clientHandshake(conn_, serverName, net::after(timeouts_.reply));
  if (!tls) return broke(std::move(tls).error());
  conn_ = std::move(*tls);
  reader_.reset(conn_.get());
  extensions_.clear();
  return ehlo();
}

Status Client::mail(const std::string& from) {
  if (auto s = checkLine(from); !s) return s;
  std::string line = "MAIL FROM:<" + from + ">";
  if (hasExtension("8BITMIME")) line += " BODY=8BITMIME";
  auto reply = cmd(250, line);
  if (!reply) return fail(std::move(reply).error());
  return {};
}

Status Client::rcpt(const std::string& to) {
  if (auto s = checkLine(to); !s) return s;
  // Passing 25 accepts any code from 250 to 259, 251 included.
  auto reply = cmd(25, "RCPT TO:<" + to + ">");
  if (!reply) return fail(std::move(reply).error());
  return {};
}

Status Client::data() {
  auto reply = cmd(354, "DATA");
  if (!reply) return fail(std::move(reply).error());
  encoder_ = DotEncoder();
  // This single absolute deadline, set when DATA is accepted, is shared by every writeData() write
  // and the final write in endData(). The reply to the end then gets its own dataEnd timeout in
  // readReply().
  dataDeadline_ = net::after(timeouts_.dataEnd);
  return {};
}

Status Client::writeData(std::string_view bytes) {
  if (broken_) return fail(*broken_);
  conn_->setWriteDeadline(dataDeadline_);
  while (!bytes.empty()) {
    // A 150 KiB message goes out as 64, 64 and 22 KiB pieces, each encoded into the reused
    // scratch_ buffer.
    const std::string_view chunk = bytes.substr(0, kDataChunk);
    bytes.remove_prefix(chunk.size());
    scratch_.clear();
    encoder_.encode(chunk, scratch_);
    if (auto w = conn_->write(scratch_); !w) return broke(std::move(w).error());
  }
  return {};
}

Status Client::endData() {
  if (broken_) return fail(*broken_);
  scratch_.clear();
  encoder_.finish(scratch_);
  conn_->setWriteDeadline(dataDeadline_);
  if (auto w = conn_->write(scratch_); !w) return broke(std::move(w).error());
  auto reply = readReply(timeouts_.dataEnd);
  if (!reply) return fail(std::move(reply).error());
  // Only exactly 250 counts as accepted here, not any 2xx.
  if (reply->code != 250) return fail(replyError(*reply));
  return {};
}

Status Client::quit() {
  auto reply = cmd(221, "QUIT");
  close();
  if (!reply) return fail(std::move(reply).error());
  return {};
}

}  // namespace pw::smtp
