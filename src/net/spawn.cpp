// Threads for listeners and connections: detached, named, modest stacks.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "net/addr.h"
#include "net/socket.h"

namespace pw::net {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PW_NET_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PW_NET_SANITIZED 1
#endif
#endif

#ifdef PW_NET_SANITIZED
const std::size_t kThreadStackSize = 1024 * 1024;
#else
const std::size_t kThreadStackSize = 256 * 1024;
#endif

namespace {

struct ThreadStart {
  std::string name;
  Task fn;
};

void* threadMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
  try {
    start->fn();
  } catch (const std::exception& e) {
    LOG("线程 {} 异常结束: {}", start->name, e.what());
  } catch (...) {
    LOG("线程 {} 异常结束", start->name);
  }
  return nullptr;
}

// A refusal leaves at once: a new connection's send buffer is empty, so the
// write never waits for the client.
constexpr auto kRefusalWriteTimeout = std::chrono::milliseconds(200);

void refuse(Conn& conn, std::string_view refusal) {
  if (!refusal.empty() && !conn.isTls()) {
    conn.setWriteDeadline(after(kRefusalWriteTimeout));
    (void)conn.write(refusal);
  }
  conn.close();
}

}  // namespace

void releaseUnusedStack() {
  // The lowest address of this thread's stack, looked up once per thread.
  thread_local const uintptr_t low = [] {
    pthread_attr_t attr;
    void* addr = nullptr;
    std::size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return uintptr_t{0};
    if (::pthread_attr_getstack(&attr, &addr, &size) != 0) addr = nullptr;
    ::pthread_attr_destroy(&attr);
    return reinterpret_cast<uintptr_t>(addr);
  }();
  if (low == 0) return;
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  char here = 0;
  // A page of margin below this frame for the calls that follow (the wait).
  const uintptr_t frame = reinterpret_cast<uintptr_t>(&here);
  const uintptr_t from = (low + page - 1) & ~(page - 1);
  const uintptr_t to = (frame & ~(page - 1)) - page;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void spawn(const std::string& name, Task fn) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(fn)});
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(kThreadStackSize, PTHREAD_STACK_MIN));
  pthread_t tid;
  int rc = ::pthread_create(&tid, &attr, threadMain, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    LOG("无法创建线程 {}: {}", name, errnoText(rc));
    return;  // `start` (and what fn owns) is destroyed here
  }
  start.release();  // the thread owns it now
}

Status serve(Listener& ln, const std::function<void(ConnPtr)>& handle, const std::function<void(const Error&)>& onError,
             Admission admission) {
  // The handler outlives this call on the connection threads: share a copy.
  auto handler = std::make_shared<const std::function<void(ConnPtr)>>(handle);
  const std::string threadName = fmt::format("conn:{}", ln.port());
  for (;;) {
    auto c = ln.accept();
    if (!c) {
      if (c.error().is(ErrorKind::Closed)) return {};
      onError(c.error());
      continue;
    }
    std::optional<ConnectionLimiter::Slot> slot;
    if (admission.limiter) {
      slot = admission.limiter->tryAcquire((*c)->remoteAddr());
      if (!slot) {
        refuse(**c, admission.refusal);
        continue;
      }
    }
    // The slot goes back when the thread's task is destroyed: after the
    // handler, or unrun when no thread could be made.
    spawn(threadName,
          [handler, conn = std::move(*c), slot = std::move(slot)]() mutable { (*handler)(std::move(conn)); });
  }
}

}  // namespace pw::net
