// Test harness of the IMAP engine: one engine connection served on its own
// thread over a loopback TCP pair, with the fake backend, and a client that
// reads response lines (literals included) under bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "imap/engine/listener.h"
#include "net/buffered.h"
#include "net/conn.h"
#include "support/imap_fake_backend.h"
#include "support/net_pair.h"

namespace pw::test {

// Collects the protocol trace.
class TraceCapture final : public imap::TraceSink {
 public:
  void write(std::string_view lines) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(lines);
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class ImapClient {
 public:
  explicit ImapClient(net::ConnPtr conn) : conn_(std::move(conn)), in_(conn_.get()) {}

  void send(std::string_view raw) {
    conn_->setWriteDeadline(net::after(std::chrono::seconds(5)));
    auto st = conn_->write(raw);
    ASSERT_TRUE(st) << st.error().text();
  }

  // One response line without its CRLF; a literal it announces is read and
  // kept inline ("* 1 FETCH (BODY[] {5}\r\nhello)"). "<error text>" when the
  // connection ends or the wait runs out first.
  std::string line(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::string out;
    for (int i = 0; i < 1000; ++i) {
      conn_->setReadDeadline(net::after(wait));
      auto l = in_.readLine(1 << 20);
      if (!l) return out + "<" + l.error().text() + ">";
      std::string s = std::move(*l);
      if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0) {
        s.resize(s.size() - 2);
      } else if (!s.empty() && s.back() == '\n') {
        s.pop_back();
      }
      out += s;
      // A line ending in {n} announces a literal.
      static const std::regex literal(R"(\{(\d+)\}$)");
      std::smatch m;
      if (!std::regex_search(s, m, literal)) return out;
      const std::size_t n = std::stoul(m[1]);
      conn_->setReadDeadline(net::after(wait));
      auto data = in_.readExact(n);
      if (!data) return out + "<" + data.error().text() + ">";
      out += "\r\n" + *data;
    }
    return out + "<too many literals>";
  }

  std::vector<std::string> lines(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(line());
      if (out.back().starts_with("<")) break;
    }
    return out;
  }

  // True when the server closed the connection (nothing more to read).
  bool closedByServer() {
    conn_->setReadDeadline(net::after(std::chrono::seconds(5)));
    auto l = in_.readLine(1 << 20);
    return !l && l.error().isEof();
  }

  net::Conn& conn() { return *conn_; }
  void close() { conn_->close(); }
  // Hands the connection over (for a TLS handshake); nothing must be buffered.
  net::ConnPtr release() {
    EXPECT_EQ(in_.buffered(), 0u);
    return std::move(conn_);
  }

 private:
  net::ConnPtr conn_;
  net::BufferedReader in_;
};

// One engine connection against a fake store; finish() closes the client
// end and waits for the engine to return.
class ImapHarness {
 public:
  explicit ImapHarness(imap::ServerOptions options = {})
      : store(std::make_shared<imap::testing::FakeStore>()), trace(std::make_shared<TraceCapture>()) {
    options.traceSink = trace;
    if (options.idlePoll == imap::kIdlePollInterval) options.idlePoll = std::chrono::milliseconds(100);
    server_ = std::make_unique<imap::Server>(std::make_shared<imap::testing::FakeBackend>(store), std::move(options));
  }
  ~ImapHarness() { finish(); }

  // Connects; the greeting is read and checked.
  ImapClient& start() {
    ConnPair pair = tcpPair();
    client_ = std::make_unique<ImapClient>(std::move(pair.client));
    thread_ = std::thread([this, c = std::move(pair.server)]() mutable { server_->serveConn(std::move(c)); });
    const std::string greeting = client_->line();
    EXPECT_TRUE(greeting.starts_with("* OK [CAPABILITY IMAP4rev1 ")) << greeting;
    return *client_;
  }

  void finish() {
    if (client_) client_->close();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<imap::testing::FakeStore> store;
  std::shared_ptr<TraceCapture> trace;

 private:
  std::unique_ptr<imap::Server> server_;
  std::unique_ptr<ImapClient> client_;
  std::thread thread_;
};

// A step of a dialogue: bytes the client sends, then the lines it must get.
// An expected line starting with "~" is a regular expression.
struct Step {
  std::string send;
  std::vector<std::string> expect;
};

inline void play(ImapClient& c, const std::vector<Step>& steps, const std::string& name) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (!s.send.empty()) c.send(s.send);
    const std::vector<std::string> got = c.lines(s.expect.size());
    bool same = got.size() == s.expect.size();
    for (std::size_t k = 0; same && k < got.size(); ++k) {
      if (s.expect[k].starts_with("~")) {
        same = std::regex_match(got[k], std::regex(s.expect[k].substr(1)));
      } else {
        same = got[k] == s.expect[k];
      }
    }
    if (!same) {
      std::string want, have;
      for (const auto& l : s.expect) want += "  " + l + "\n";
      for (const auto& l : got) have += "  " + l + "\n";
      ADD_FAILURE() << name << ", step " << i << " (" << s.send << "):\nexpected:\n" << want << "got:\n" << have;
      return;
    }
  }
}

}  // namespace pw::test
