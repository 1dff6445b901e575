#include "app/launch.h"

#include "base/log.h"

namespace pw::app {

void launchServices(const std::string&, const std::string&, const std::string&) {
  LOG("服务器已启动，等待连接...");
}

}  // namespace pw::app
