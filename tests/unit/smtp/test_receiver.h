// A small SMTP receiver for client and relay tests: it listens on one
// address, serves its connections one after the other on its own thread,
// records every transaction it accepts, and offers STARTTLS when given a TLS
// configuration. Replies can be changed to test refusals.
//
// Bounds: a command line of 4096 bytes, a message of 16 MiB, 10 s per line.
// Thread-safe accessors; the destructor closes the listener and joins.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/conn.h"
#include "tls/context.h"

namespace pw::test {

struct ReceivedMessage {
  std::string mailLine;            // the whole MAIL command line, without CR LF
  std::string from;                // the reverse path, without < >
  std::vector<std::string> rcpts;  // forward paths, without < >
  std::string wire;                // the data as sent, dot-stuffed, without the terminating line
  std::string data;                // the data with the dot-stuffing undone
  std::string helo;                // the last EHLO/HELO line
  bool tls = false;                // the data came over TLS
  std::string serverName;          // the SNI of the TLS handshake
};

struct ReceiverOptions {
  tls::ServerConfigPtr tls = nullptr;  // STARTTLS is offered when set
  std::string greeting = "220 receiver.test ESMTP ready";
  std::string ehloReply = {};  // when set, sent instead of the EHLO reply (whole, with CR LF)
  int rcptCode = 250;          // reply code to RCPT
  int rcptFailFirst = 0;       // the first this many RCPTs (over all connections) get rcptFailCode
  int rcptFailCode = 451;
  int dataEndCode = 250;  // reply code to the end of the data
};

class TestReceiver {
 public:
  // Listens on `addr` ("127.0.0.2:25", "127.0.0.1:0").
  static Result<std::unique_ptr<TestReceiver>> start(const std::string& addr, ReceiverOptions opts = {});
  ~TestReceiver();

  std::string addr() const;
  int port() const;
  std::vector<ReceivedMessage> messages() const;
  int connections() const { return connections_.load(); }

 private:
  TestReceiver(net::ListenerPtr ln, ReceiverOptions opts);
  void run();
  void serve(net::ConnPtr conn);

  net::ListenerPtr ln_;
  ReceiverOptions opts_;
  mutable std::mutex mu_;
  std::vector<ReceivedMessage> messages_;
  std::atomic<int> connections_{0};
  int rcptsSeen_ = 0;  // used by the serving thread only
  std::thread thread_;
};

}  // namespace pw::test
