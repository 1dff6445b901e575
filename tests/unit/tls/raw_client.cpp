/*
 * Opens a blocking TCP connection and runs an OpenSSL client handshake with the versions, suites
 * and SNI the options give. It reports the negotiated version, cipher suite id, peer common name
 * and at most one line read, or else the text of the earliest queued OpenSSL error. Everything
 * created after connect is released before returning, whether the handshake succeeds or not.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/test_certs.h"

namespace pw::tls::testing {

RawResult rawHandshake(int port, const RawOptions& o) {
  RawResult res;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Ten-second send and receive timeouts keep a silent server from hanging a test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    res.error = "connect failed";
    return res;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);  // let the test offer old suites and versions
  if (o.minVersion) SSL_CTX_set_min_proto_version(ctx, o.minVersion);
  if (o.maxVersion) SSL_CTX_set_max_proto_version(ctx, o.maxVersion);
  if (!o.cipherList.empty()) SSL_CTX_set_cipher_list(ctx, o.cipherList.c_str());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!o.sni.empty()) SSL_set_tlsext_host_name(ssl, o.sni.c_str());
  ERR_clear_error();
  if (SSL_connect(ssl) == 1) {
    res.ok = true;
    res.version = static_cast<uint16_t>(SSL_version(ssl));
    res.cipher = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl));
    X509* peer = SSL_get1_peer_certificate(ssl);
    res.peerCN = test::commonName(peer);
    X509_free(peer);
    if (!o.send.empty()) SSL_write(ssl, o.send.data(), static_cast<int>(o.send.size()));
    if (o.readLine) {
      char c;
      // Reads one byte at a time so nothing past the first newline is consumed. It also stops when
      // a read fails or the peer closes.
      while (SSL_read(ssl, &c, 1) == 1) {
        res.line.push_back(c);
        if (c == '\n') break;
      }
    }
    if (o.closeNotify) SSL_shutdown(ssl);
  } else {
    char buf[256];
    // Only the earliest queued error is reported.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    res.error = buf;
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return res;
}

}  // namespace pw::tls::testing
