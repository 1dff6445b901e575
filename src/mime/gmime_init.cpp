#include "mime/gmime_init.h"

#include <gmime/gmime.h>

#include <mutex>

namespace pw::mime::detail {

void initGMime() {
  static std::once_flag once;
  // g_mime_init is not thread-safe by itself and GMime is never shut down:
  // its tables live as long as the process.
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace pw::mime::detail
