// A line client for the IMAP service's protocol tests: sends command lines
// and collects the response lines up to the tagged reply, with literals read
// inline, under bounded waits (loopback only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "net/buffered.h"
#include "net/conn.h"
#include "net/socket.h"
#include "tls/context.h"

namespace pw::imap::test {

class LineClient {
 public:
  explicit LineClient(net::ConnPtr conn) : conn_(std::move(conn)), in_(conn_.get()) {}

  static LineClient dial(int port) {
    auto c = net::dial(fmt::format("127.0.0.1:{}", port), std::chrono::seconds(5));
    EXPECT_TRUE(c) << c.error().text();
    return LineClient(c ? std::move(*c) : nullptr);
  }

  void send(std::string_view raw) {
    conn_->setWriteDeadline(net::after(std::chrono::seconds(5)));
    auto st = conn_->write(raw);
    EXPECT_TRUE(st) << st.error().text();
  }

  // One response line without CRLF; a literal it announces is appended after
  // "\r\n" ("* 1 FETCH (BODY[] {5}\r\nhello)"). "<error>" when none came.
  std::string line() {
    std::string out;
    for (int i = 0; i < 100; ++i) {
      conn_->setReadDeadline(net::after(std::chrono::seconds(10)));
      auto l = in_.readLine(1 << 20);
      if (!l) return out + "<" + l.error().text() + ">";
      std::string s = std::move(*l);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      out += s;
      static const std::regex literal(R"(\{(\d+)\}$)");
      std::smatch m;
      if (!std::regex_search(s, m, literal)) return out;
      auto data = in_.readExact(std::stoul(m[1]));
      if (!data) return out + "<" + data.error().text() + ">";
      out += "\r\n" + *data;
    }
    return out + "<too many literals>";
  }

  // Sends "<tag> <command>" and returns every line up to and including the
  // tagged reply.
  std::vector<std::string> run(const std::string& tag, const std::string& command) {
    send(tag + " " + command + "\r\n");
    std::vector<std::string> out;
    for (int i = 0; i < 5000; ++i) {
      out.push_back(line());
      if (out.back().starts_with(tag + " ") || out.back().starts_with("<")) break;
    }
    return out;
  }

  // The tagged reply of `command`.
  std::string tagged(const std::string& command) { return run("t", command).back(); }

  // The client's side of STARTTLS, after the server's OK: a handshake
  // without certificate checks; what was buffered in the clear is dropped.
  bool startTls(const std::string& serverName) {
    auto tls = tls::clientHandshake(conn_, serverName, net::after(std::chrono::seconds(10)));
    EXPECT_TRUE(tls) << tls.error().text();
    if (!tls) return false;
    conn_ = std::move(*tls);
    in_.reset(conn_.get());
    return true;
  }

  net::Conn& conn() { return *conn_; }

 private:
  net::ConnPtr conn_;
  net::BufferedReader in_;
};

// The line that contains `text`, or "".
inline std::string lineWith(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return l;
  }
  return {};
}

}  // namespace pw::imap::test
