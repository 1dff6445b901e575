// The TLS Conn (internal to src/tls; see context.h for the contract).
//
// Trusts: nothing from the peer (records are checked by OpenSSL); bounds:
// every wait by the deadlines of the connection below, one record of input
// (kRecordBuffer bytes) read from it at a time, and at most kWriteStep bytes
// of plaintext (four full records) encrypted per step of a write, its records
// sent below in one write.
//
// OpenSSL works on memory buffers; this class moves the bytes to and from
// the connection below, and never blocks while holding the OpenSSL lock:
//   sslMu_   guards the SSL object and its buffers; held only while OpenSSL runs.
//   sendMu_  orders the records written below: taken before sslMu_ is
//            released, so records leave in the order OpenSSL produced them;
//            a step that produced no records never waits for it.
//   hsMu_    one handshake, run by the first read or write.
//   errMu_   the sticky failures (a leaf lock).
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "net/conn.h"
#include "tls/context.h"

namespace pw::tls {

class TlsConn final : public net::Conn {
 public:
  enum class Role { Server, Client };

  // `cfg` is kept alive for the server's certificate callback (null for a client).
  TlsConn(net::ConnPtr inner, SSL* ssl, Role role, ServerConfigPtr cfg);
  ~TlsConn() override;

  // Runs the handshake unless done; later calls return the first result.
  Status handshake();
  // Gives the connection below back (after a failed handshake).
  net::ConnPtr releaseInner();
  // Called by the certificate callback: the text the handshake fails with.
  void noteHandshakeError(Error e);

  Result<std::size_t> read(std::span<char> buf) override;
  Status write(std::string_view data) override;
  void setReadDeadline(net::Deadline d) override { inner_->setReadDeadline(d); }
  void setWriteDeadline(net::Deadline d) override { inner_->setWriteDeadline(d); }
  Status setKeepAlive(std::chrono::seconds period) override { return inner_->setKeepAlive(period); }
  void close() override;
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  bool isTls() const override { return true; }
  std::optional<net::TlsInfo> tlsInfo() const override;
  int fd() const override { return closed_.load() ? -1 : inner_->fd(); }
  bool hasBufferedInput() override;

 private:
  Status runHandshake();
  // Takes what OpenSSL wrote and sends it below, in order (see sendMu_).
  Status flushLocked(std::unique_lock<std::mutex>& ssl);
  // Reads once from below and hands the bytes to OpenSSL.
  Status feedInput();
  std::optional<Error> fatal() const;
  void setFatal(const Error& e, bool writeOnly);
  Unexpected closedError(const char* op) const;

  net::ConnPtr inner_;
  SSL* ssl_;
  BIO* rbio_;  // owned by ssl_
  BIO* wbio_;  // owned by ssl_
  const Role role_;
  const ServerConfigPtr cfg_;

  std::mutex sslMu_;
  std::mutex sendMu_;
  std::mutex hsMu_;
  std::atomic<bool> hsDone_{false};
  Status hsResult_;
  std::optional<Error> certError_;  // set under sslMu_ by the callback
  net::TlsInfo info_;               // set once before hsDone_

  mutable std::mutex errMu_;
  std::optional<Error> fatal_;       // every operation fails with it
  std::optional<Error> writeFatal_;  // writes fail with it (the stream out is broken)
  std::atomic<bool> closed_{false};
};

}  // namespace pw::tls
