/*
 * Starts IMAP only after a trial bind succeeds, serves it on its own thread, and later probes the
 * port to log readiness.
 */
#include "app/imap_launch.h"

#include <fmt/format.h>

#include "app/probe.h"
#include "base/log.h"
#include "net/socket.h"

namespace pw::app {

using imap::IMAPServer;

std::shared_ptr<IMAPServer> launchIMAP(int64_t imapPort, const imap::IMAPSettings& settings,
                                       imap::IMAPServerDeps deps) {
  const std::string imapAddr = fmt::format(":{}", imapPort);
  LOG("正在启动IMAP服务器，地址: {}", imapAddr);
  if (auto free = checkPort(imapAddr); !free) {
    LOG("警告: IMAP端口 {} 不可用: {}", imapPort, free.error());
    return nullptr;
  }
  std::shared_ptr<IMAPServer> server = imap::NewIMAPServer(imapAddr, settings, std::move(deps));
  // The lambda holds its own shared pointer, so the server lives while it serves even if the
  // caller drops the returned one.
  net::spawn("imap-service", [server] {
    if (auto st = server->ListenAndServe(); !st) LOG("IMAP服务器错误: {}", st.error());
  });
  LOG("IMAP服务器在端口 {} 上启动", imapPort);
  return server;
}

void probeIMAP(int64_t imapPort) {
  if (auto st = checkServer(fmt::format("0.0.0.0:{}", imapPort)); !st) {
    LOG("警告: IMAP服务器没有响应: {}", st.error());
  } else {
    LOG("IMAP服务器正在运行并接受连接");
  }
}

}  // namespace pw::app
