#include "app/run.h"

#include "base/log.h"

namespace pw::app {

int run(int, char**) {
  LOG("Postwick v{} 正在启动...", "1.0.0");
  return 0;
}

}  // namespace pw::app
