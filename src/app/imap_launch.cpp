#include "app/imap_launch.h"

#include "base/log.h"

namespace pw::app {

void startImap(const std::string& imapAddr) {
  // The IMAP service is wired in here once it exists.
  LOG("IMAP server error: {}", "IMAP服务尚未启用: " + imapAddr);
}

}  // namespace pw::app
