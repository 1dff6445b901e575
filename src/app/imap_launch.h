// The IMAP steps of the start-up sequence: the port check and start of the
// IMAP service, and its readiness probe. Called on the start-up thread after
// the certificates are loaded.
#pragma once

#include <cstdint>
#include <memory>

#include "imap/service/imap_server.h"

namespace pw::app {

// Logs "正在启动IMAP服务器，地址: :<port>", checks that the port can be bound
// ("警告: IMAP端口 <port> 不可用: <cause>" and nothing started, also no IMAPS,
// when not), else creates the server with NewIMAPServer, runs its
// ListenAndServe on a thread of its own ("IMAP服务器错误: <cause>" should it
// return an error) and logs "IMAP服务器在端口 <port> 上启动". Returns the
// server, or null when the port was not free.
std::shared_ptr<imap::IMAPServer> launchIMAP(int64_t imapPort, const imap::IMAPSettings& settings,
                                             imap::IMAPServerDeps deps = {});

// Connects to the IMAP port on 0.0.0.0 and logs "IMAP服务器正在运行并接受连接"
// or "警告: IMAP服务器没有响应: <cause>". The caller waits one second first.
void probeIMAP(int64_t imapPort);

}  // namespace pw::app
