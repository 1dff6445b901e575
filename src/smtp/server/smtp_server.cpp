/*
 * Runs an SMTP listener. serve accepts connections under an admission limit and passes each to
 * serveConn. serveConn completes any TLS handshake, lets a Connection run the protocol with the
 * shared backend and settings, then closes the connection and logs an abnormal end.
 */
#include "smtp/server/smtp_server.h"

#include <utility>

#include "base/log.h"
#include "net/socket.h"
#include "smtp/server/connection.h"
#include "smtp/server/reply.h"
#include "tls/context.h"

namespace pw::smtp {

Server::Server(Backend& backend, Settings settings) : backend_(backend), settings_(std::move(settings)) {}

void Server::serveConn(net::ConnPtr conn) const {
  // Read before serving so the log line can still name the peer after the close.
  std::string peer = conn->remoteAddr();
  Status st = tls::acceptHandshake(*conn, settings_.tlsHandshakeTimeout);
  if (st) {
    Connection c(settings_, backend_, conn);
    st = c.serve();
  } else if (st.error().isEof()) {
    st = {};  // gone before the handshake: an ordinary end, as it is later
  }
  conn->close();
  if (!st) LOG("[SMTP] 连接异常结束: 客户端={}, 原因={}", peer, st.error());
}

Status Server::serve(net::Listener& ln) const {
  // The 421 refusal is formatted once per serve call and sent to every connection the limiter
  // turns away.
  net::Admission admission{
      .limiter = settings_.limiter,
      .refusal = formatReply(421, fmt::format("4.7.0 {} Too many connections, try again later", settings_.domain)),
  };
  return net::serve(
      ln, [this](net::ConnPtr conn) { serveConn(std::move(conn)); },
      [&ln](const Error& e) { LOG("[SMTP] 接受连接错误: 地址={}, 错误={}", ln.addr(), e); }, std::move(admission));
}

Status listenAndServeTCP4(const Server& s) {
  auto ln = net::listenTCP4(s.settings().addr);
  if (!ln) return fail(std::move(ln).error());
  return s.serve(**ln);
}

Status listenAndServeTLSTCP4(const Server& s) {
  // Checked before binding, so no port is opened without a TLS configuration.
  if (!s.settings().tls) return fail("smtp: no TLS configuration for " + s.settings().addr);
  auto ln = net::listenTCP4(s.settings().addr);
  if (!ln) return fail(std::move(ln).error());
  net::ListenerPtr tlsLn = tls::wrapListener(std::move(*ln), s.settings().tls);
  return s.serve(*tlsLn);
}

}  // namespace pw::smtp
