#include "tls/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "tls/ssl_error.h"

namespace pw::tls {
namespace {

// One TLS record with its overhead fits.
constexpr std::size_t kRecordBuffer = 16 * 1024 + 2048 + 512;
// Plaintext per record: the largest a TLS record carries.
constexpr std::size_t kWriteChunk = 16 * 1024;
// Plaintext encrypted per step of a long write: a few full records go out in
// one write below, while the buffered records stay small.
constexpr std::size_t kWriteStep = 4 * kWriteChunk;
// How long close() may spend sending close_notify.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(5);

}  // namespace

TlsConn::TlsConn(net::ConnPtr inner, SSL* ssl, Role role, ServerConfigPtr cfg)
    : inner_(std::move(inner)), ssl_(ssl), role_(role), cfg_(std::move(cfg)) {
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // An empty input buffer means "more to come", not the end of the stream:
  // the end is reported by the connection below.
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_app_data(ssl_, this);
  if (role_ == Role::Server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

net::ConnPtr TlsConn::releaseInner() { return std::move(inner_); }

void TlsConn::noteHandshakeError(Error e) {
  // Runs inside SSL_do_handshake, so under sslMu_.
  certError_ = std::move(e);
}

Status TlsConn::handshake() {
  if (hsDone_.load(std::memory_order_acquire)) return hsResult_;
  std::lock_guard hs(hsMu_);
  if (!hsDone_.load(std::memory_order_relaxed)) {
    hsResult_ = runHandshake();
    if (!hsResult_) setFatal(hsResult_.error(), false);
    hsDone_.store(true, std::memory_order_release);
  }
  return hsResult_;
}

Status TlsConn::runHandshake() {
  for (;;) {
    std::unique_lock ssl(sslMu_);
    clearSslErrors();
    int r = SSL_do_handshake(ssl_);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    std::string sslErr;
    if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) sslErr = takeSslError("handshake failure");
    std::optional<Error> certErr = certError_;
    if (r == 1) {
      info_.version = static_cast<uint16_t>(SSL_version(ssl_));
      if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) info_.cipherSuite = SSL_CIPHER_get_protocol_id(c);
      if (const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name)) info_.serverName = name;
    }
    Status sent = flushLocked(ssl);  // also sends the alert of a failed handshake
    if (r == 1) return sent;
    if (e == SSL_ERROR_WANT_READ) {
      if (!sent) return sent;
      if (auto st = feedInput(); !st) return st;
      continue;
    }
    if (certErr) return fail(Error(certErr->text(), ErrorKind::Tls));
    if (e == SSL_ERROR_ZERO_RETURN) return fail("EOF", ErrorKind::Eof);
    return fail(std::move(sslErr), ErrorKind::Tls);
  }
}

Status TlsConn::flushLocked(std::unique_lock<std::mutex>& ssl) {
  std::string out;
  if (auto pending = BIO_ctrl_pending(wbio_); pending > 0) {
    out.resize(pending);
    int n = BIO_read(wbio_, out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // Nothing to send (a read, most often): nothing to order either. Waiting
  // for sendMu_ here would hold up this reader, with sslMu_ held, behind a
  // writer blocked on a full socket, while the peer (the same on its side)
  // waits for this reader to drain it.
  if (out.empty()) {
    ssl.unlock();
    return {};
  }
  // Hand over hand: whoever took records from OpenSSL first sends them first.
  std::unique_lock send(sendMu_);
  ssl.unlock();
  {
    std::lock_guard err(errMu_);
    if (writeFatal_) return fail(*writeFatal_);
  }
  auto st = inner_->write(out);
  if (!st) setFatal(st.error(), /*writeOnly=*/true);
  return st;
}

Status TlsConn::feedInput() {
  char buf[kRecordBuffer];
  auto n = inner_->read(std::span<char>(buf, sizeof buf));
  if (!n) return fail(std::move(n).error());
  std::lock_guard ssl(sslMu_);
  BIO_write(rbio_, buf, static_cast<int>(*n));
  return {};
}

std::optional<Error> TlsConn::fatal() const {
  std::lock_guard err(errMu_);
  return fatal_;
}

void TlsConn::setFatal(const Error& e, bool writeOnly) {
  std::lock_guard err(errMu_);
  if (!writeFatal_) writeFatal_ = e;
  if (!writeOnly && !fatal_) fatal_ = e;
}

Unexpected TlsConn::closedError(const char* op) const {
  return fail(fmt::format("{} tls {}: use of closed network connection", op, inner_->remoteAddr()), ErrorKind::Closed);
}

Result<std::size_t> TlsConn::read(std::span<char> buf) {
  if (closed_.load()) return closedError("read");
  if (auto st = handshake(); !st) return fail(std::move(st).error());
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    if (closed_.load()) return closedError("read");
    if (auto f = fatal()) return fail(*f);
    std::unique_lock ssl(sslMu_);
    clearSslErrors();
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    std::string sslErr;
    if (e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL) sslErr = takeSslError("read failure");
    // Replies OpenSSL owes the peer (key updates, alerts) go out now; a
    // failure there breaks the writing side only, which the writer will see.
    (void)flushLocked(ssl);
    if (r == 1) return n;
    switch (e) {
      case SSL_ERROR_WANT_READ:
        if (auto st = feedInput(); !st) return fail(std::move(st).error());
        continue;
      case SSL_ERROR_ZERO_RETURN:  // close_notify
        return fail("EOF", ErrorKind::Eof);
      default: {
        Error err(std::move(sslErr), ErrorKind::Tls);
        setFatal(err, false);
        return fail(err);
      }
    }
  }
}

bool TlsConn::hasBufferedInput() {
  std::lock_guard ssl(sslMu_);
  return SSL_pending(ssl_) > 0 || BIO_ctrl_pending(rbio_) > 0;
}

Status TlsConn::write(std::string_view data) {
  if (closed_.load()) return closedError("write");
  if (auto st = handshake(); !st) return st;
  while (!data.empty()) {
    if (closed_.load()) return closedError("write");
    {
      std::lock_guard err(errMu_);
      if (writeFatal_) return fail(*writeFatal_);
    }
    std::unique_lock ssl(sslMu_);
    clearSslErrors();
    // One record per SSL_write_ex, a step's records sent together.
    std::size_t written = 0;
    int r = 1;
    int e = SSL_ERROR_NONE;
    while (r == 1 && written < data.size() && written < kWriteStep) {
      const std::size_t chunk = std::min(data.size() - written, kWriteChunk);
      std::size_t n = 0;
      r = SSL_write_ex(ssl_, data.data() + written, chunk, &n);
      if (r == 1) written += n;
    }
    if (r != 1) e = SSL_get_error(ssl_, r);
    std::string sslErr;
    if (r != 1) {
      sslErr =
          e == SSL_ERROR_WANT_READ ? "tls: unexpected handshake message while writing" : takeSslError("write failure");
    }
    Status sent = flushLocked(ssl);
    if (r != 1) {
      Error err(std::move(sslErr), ErrorKind::Tls);
      setFatal(err, false);
      return fail(err);
    }
    if (!sent) return sent;
    data.remove_prefix(written);
  }
  return {};
}

void TlsConn::close() {
  if (closed_.exchange(true)) return;
  // Say goodbye politely when nobody else is using the connection; never
  // wait for another thread here, so close() always wakes blocked threads.
  if (hsDone_.load(std::memory_order_acquire) && hsResult_) {
    std::unique_lock ssl(sslMu_, std::try_to_lock);
    if (ssl.owns_lock()) {
      std::unique_lock send(sendMu_, std::try_to_lock);
      bool broken = false;
      {
        std::lock_guard err(errMu_);
        broken = writeFatal_.has_value();
      }
      if (send.owns_lock() && !broken) {
        SSL_shutdown(ssl_);
        clearSslErrors();
        std::string out;
        if (auto pending = BIO_ctrl_pending(wbio_); pending > 0) {
          out.resize(pending);
          int n = BIO_read(wbio_, out.data(), static_cast<int>(pending));
          out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        ssl.unlock();
        if (!out.empty()) {
          inner_->setWriteDeadline(net::after(kCloseNotifyTimeout));
          (void)inner_->write(out);
        }
      }
    }
  }
  inner_->close();
}

std::optional<net::TlsInfo> TlsConn::tlsInfo() const {
  if (!hsDone_.load(std::memory_order_acquire) || !hsResult_) return std::nullopt;
  return info_;
}

}  // namespace pw::tls
