/*
 * A small scripted SMTP receiver for tests. `start` binds the listener and starts a thread in
 * `run`, which accepts one connection at a time and hands each to `serve` until it ends. `serve`
 * answers EHLO, HELO, STARTTLS, MAIL, RCPT, DATA, RSET and QUIT with replies taken from
 * `ReceiverOptions`, and appends each accepted message to `messages_` under `mu_`; `messages()`
 * returns a copy. `rcptsSeen_` counts RCPT commands over every connection, so `rcptFailFirst`
 * spans retries that reconnect. The destructor closes the listener so that `accept` fails with
 * `Closed`, then joins the thread.
 */
#include "test_receiver.h"

#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "net/buffered.h"
#include "net/socket.h"

namespace pw::test {

namespace {

using namespace std::chrono_literals;

// `kMaxLine` limits each read line. `kMaxMessage` caps the raw DATA bytes kept for one message.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

// The characters are cast to unsigned char because `std::toupper` is undefined for negative
// values.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The text between the first '<' and the following '>'.
std::string path(std::string_view line) {
  auto open = line.find('<');
  auto close = line.find('>', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  return std::string(line.substr(open + 1, close - open - 1));
}

// Strips every trailing CR and LF, not just one of each.
std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

Result<std::unique_ptr<TestReceiver>> TestReceiver::start(const std::string& addr, ReceiverOptions opts) {
  auto ln = net::listenTCP4(addr);
  if (!ln) return fail(std::move(ln).error());
  std::unique_ptr<TestReceiver> r(new TestReceiver(std::move(*ln), std::move(opts)));
  // The thread holds a raw pointer, which stays valid because the destructor joins the thread
  // before the object is freed.
  r->thread_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

TestReceiver::TestReceiver(net::ListenerPtr ln, ReceiverOptions opts) : ln_(std::move(ln)), opts_(std::move(opts)) {}

TestReceiver::~TestReceiver() {
  // Closing first makes a blocked `accept` return, so that `join` can finish.
  ln_->close();
  if (thread_.joinable()) thread_.join();
}

std::string TestReceiver::addr() const { return ln_->addr(); }
int TestReceiver::port() const { return ln_->port(); }

std::vector<ReceivedMessage> TestReceiver::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

void TestReceiver::run() {
  for (;;) {
    auto conn = ln_->accept();
    if (!conn) {
      // Only `Closed` ends the loop. Other accept errors are retried.
      if (conn.error().is(ErrorKind::Closed)) return;
      continue;
    }
    // Counted before serving, so a connection that drops right after the greeting still counts.
    ++connections_;
    // Connections are served one at a time. A second client waits until the current one ends.
    serve(std::move(*conn));
  }
}

void TestReceiver::serve(net::ConnPtr conn) {
  net::BufferedReader in(conn.get());
  // Each write gets a fresh ten-second deadline. A failed write makes the caller end the session.
  auto send = [&](const std::string& s) {
    conn->setWriteDeadline(net::after(10s));
    return static_cast<bool>(conn->write(s));
  };
  auto readLine = [&]() -> Result<std::string> {
    conn->setReadDeadline(net::after(10s));
    return in.readLine(kMaxLine);
  };
  // The greeting comes from the options, such as "554 ..." to make the client give up on this
  // host.
  if (!send(opts_.greeting + "\r\n")) return;
  ReceivedMessage msg;
  std::string serverName;
  for (;;) {
    auto raw = readLine();
    if (!raw) return;
    const std::string line = chomp(*raw);
    if (startsWithFold(line, "EHLO")) {
      msg.helo = line;
      // A non-empty `ehloReply` is sent as it is, replacing the built-in capability list.
      if (!opts_.ehloReply.empty()) {
        if (!send(opts_.ehloReply)) return;
        continue;
      }
      std::string reply = "250-receiver.test\r\n250-8BITMIME\r\n";
      // STARTTLS is offered only when TLS is configured and the connection is not yet encrypted.
      if (opts_.tls && !conn->isTls()) reply += "250-STARTTLS\r\n";
      reply += "250 SIZE 10485760\r\n";
      if (!send(reply)) return;
    } else if (startsWithFold(line, "HELO")) {
      msg.helo = line;
      if (!send("250 receiver.test\r\n")) return;
    } else if (startsWithFold(line, "STARTTLS") && opts_.tls && !conn->isTls()) {
      if (!send("220 go ahead\r\n")) return;
      auto tls = tls::serverHandshake(conn, opts_.tls, net::after(10s));
      if (!tls) return;
      conn = std::move(*tls);
      // Plaintext bytes buffered before the handshake are dropped, and the reader is pointed at
      // the TLS connection. The server name the client sent is recorded.
      in.discardBuffered();
      in.reset(conn.get());
      if (auto info = conn->tlsInfo()) serverName = info->serverName;
    } else if (startsWithFold(line, "MAIL FROM:")) {
      msg.mailLine = line;
      msg.from = path(line);
      // A new MAIL starts a new transaction, so the recipients collected before it are dropped.
      msg.rcpts.clear();
      if (!send("250 2.1.0 ok\r\n")) return;
    } else if (startsWithFold(line, "RCPT TO:")) {
      // The post-increment counts RCPTs from zero over all connections. With `rcptFailFirst = 2`,
      // RCPTs 0 and 1 get `rcptFailCode` and later ones get `rcptCode`. Only 2xx answers record
      // the recipient.
      const int code = rcptsSeen_++ < opts_.rcptFailFirst ? opts_.rcptFailCode : opts_.rcptCode;
      const bool ok = code / 100 == 2;
      if (ok) msg.rcpts.push_back(path(line));
      const char* text = ok                ? "2.1.5 recipient ok"
                         : code / 100 == 4 ? "4.7.1 try again later"
                                           : "5.1.1 recipient refused";
      if (!send(fmt::format("{} {}\r\n", code, text))) return;
    } else if (startsWithFold(line, "DATA")) {
      if (!send("354 end with <CRLF>.<CRLF>\r\n")) return;
      // `wire` keeps the lines exactly as sent. `data` drops one leading dot from each line,
      // undoing dot-stuffing.
      msg.wire.clear();
      msg.data.clear();
      for (;;) {
        auto dl = readLine();
        if (!dl) return;
        // Lines keep their CR LF, so the terminator is compared with ".\r\n".
        if (*dl == ".\r\n") break;
        msg.wire += *dl;
        msg.data += (*dl)[0] == '.' ? dl->substr(1) : *dl;
        // A message over the cap drops the connection without a reply.
        if (msg.wire.size() > kMaxMessage) return;
      }
      msg.tls = conn->isTls();
      msg.serverName = serverName;
      // The message is stored only when the end of DATA will be answered with 250. Any other code
      // gets the "rejected" text.
      const bool ok = opts_.dataEndCode == 250;
      if (ok) {
        std::lock_guard lock(mu_);
        messages_.push_back(msg);
      }
      if (!send(fmt::format("{} {}\r\n", opts_.dataEndCode, ok ? "2.0.0 queued" : "5.6.0 rejected"))) return;
    } else if (startsWithFold(line, "RSET")) {
      if (!send("250 ok\r\n")) return;
    } else if (startsWithFold(line, "QUIT")) {
      // The session ends whether or not the goodbye could be sent.
      send("221 bye\r\n");
      return;
    } else {
      // Any other command gets 502, and the session goes on.
      if (!send("502 5.5.2 command not recognised\r\n")) return;
    }
  }
}

}  // namespace pw::test
