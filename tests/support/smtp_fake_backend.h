// A fake SMTP backend for engine tests: records every call the engine makes
// and answers by fixed rules, so that dialogues can reach every reply.
//
//   NewSession records the peer's host (and " tls" on a TLS connection)
//   AuthPlain  succeeds for "alice" / "secret" only
//   Mail       always succeeds
//   Rcpt       fails ("invalid recipient format") unless the address holds
//              exactly one "@"; refuses an address with "/" for good (code
//              550, "Bad recipient address syntax"), and one of domain
//              "denied.test" with its own enhanced code (550, "5.7.1 relay
//              denied")
//   Data       reads the message in 8 KiB chunks (or only its first
//              `dataReadLimit` bytes, then returns), then answers by the
//              message: "X-Fail: 451" gives an error with code 451,
//              "X-Fail: 554" an error without code; a read error gives
//              "error reading message data: <text>", unless
//              `acceptDespiteReadError` is set (a faulty session)
//
// Header-only (the fuzz target uses it too, without the test library).
// Thread-safe: sessions of several connections may run at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "smtp/server/session_interface.h"

namespace pw::test {

class FakeSmtpBackend final : public smtp::Backend {
 public:
  struct Message {
    std::string from;
    std::vector<std::string> to;
    std::string data;
  };

  std::unique_ptr<smtp::Session> NewSession(net::Conn& conn) override {
    record("NewSession " + conn.remoteAddr().substr(0, conn.remoteAddr().find(':')) + (conn.isTls() ? " tls" : ""));
    return std::make_unique<FakeSession>(*this);
  }

  // Every call in order, e.g. "Mail a@b size=0", "Rcpt x@y", "Data ok 12".
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Message> delivered() const {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  std::string lastDataError() const {
    std::lock_guard lock(mu_);
    return lastDataError_;
  }
  int count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return countLocked(prefix);
  }

  // Waits (at most `limit`) until `n` events start with `prefix`: for
  // connections served on threads the test does not join.
  bool waitFor(const std::string& prefix, int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return countLocked(prefix) >= n; });
  }

  std::size_t dataReadLimit = 0;  // 0: read to the end
  bool acceptDespiteReadError = false;

 private:
  class FakeSession final : public smtp::Session {
   public:
    explicit FakeSession(FakeSmtpBackend& b) : b_(b) {}

    Status AuthPlain(const std::string& username, const std::string& password) override {
      b_.record("AuthPlain " + username);
      if (username == "alice" && password == "secret") return {};
      if (username == "down") return fail("user table unavailable");
      return Unexpected(Error("invalid username or password", ErrorKind::Other, 535));
    }
    Status Mail(const std::string& from, const smtp::MailOptions& opts) override {
      std::string e = "Mail " + from + " size=" + std::to_string(opts.size);
      if (opts.body == smtp::BodyType::EightBitMime) e += " body=8BITMIME";
      if (opts.body == smtp::BodyType::SevenBit) e += " body=7BIT";
      if (opts.auth) e += " auth=" + *opts.auth;
      b_.record(e);
      msg_ = {from, {}, {}};
      return {};
    }
    Status Rcpt(const std::string& to) override {
      b_.record("Rcpt " + to);
      if (std::count(to.begin(), to.end(), '@') != 1) return fail("invalid recipient format");
      if (to.find('/') != std::string::npos) {
        return fail(Error("Bad recipient address syntax", ErrorKind::Other, 550));
      }
      if (to.ends_with("@denied.test")) return fail(Error("5.7.1 relay denied", ErrorKind::Other, 550));
      msg_.to.push_back(to);
      return {};
    }
    Status Data(smtp::DataReader& r) override {
      std::string buf(8192, '\0');
      std::string data;
      Error readError;
      bool failed = false;
      for (;;) {
        if (b_.dataReadLimit > 0 && data.size() >= b_.dataReadLimit) break;
        auto n = r.read(std::span<char>(buf.data(), buf.size()));
        if (!n) {
          if (!n.error().isEof()) {
            readError = n.error();
            failed = true;
          }
          break;
        }
        data.append(buf.data(), *n);
      }
      {
        std::lock_guard lock(b_.mu_);
        b_.lastDataError_ = failed ? readError.text() : "";
      }
      if (failed && !b_.acceptDespiteReadError) {
        b_.record("Data error " + readError.text());
        return fail("error reading message data: " + readError.text());
      }
      if (data.find("X-Fail: 451") != std::string::npos) {
        b_.record("Data 451");
        return fail(Error("could not save a local copy", ErrorKind::Other, 451));
      }
      if (data.find("X-Fail: 554") != std::string::npos) {
        b_.record("Data 554");
        return fail("message refused\r\n250 fake");
      }
      b_.record("Data ok " + std::to_string(data.size()));
      msg_.data = std::move(data);
      std::lock_guard lock(b_.mu_);
      b_.delivered_.push_back(msg_);
      return {};
    }
    void Reset() override {
      b_.record("Reset");
      msg_ = {};
    }
    void Logout() override { b_.record("Logout"); }

   private:
    FakeSmtpBackend& b_;
    Message msg_;
  };

  // Notifies under the lock: a waiter that sees the event may destroy the
  // backend at once, and a connection thread must not be inside the
  // condition variable then.
  void record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  int countLocked(const std::string& prefix) const {
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const std::string& e) {
      return e.compare(0, prefix.size(), prefix) == 0;
    }));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<Message> delivered_;
  std::string lastDataError_;
};

}  // namespace pw::test
