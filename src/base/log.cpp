#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

namespace pw {

namespace {

constexpr std::string_view kMarkers[] = {"错误", "警告", "Error", "Warning"};

std::mutex g_mu;
std::atomic<log::Output> g_output{log::Output::Stderr};
log::Observer g_observer;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view baseName(const char* path) {
  std::string_view p(path);
  auto slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// "2006/01/02 15:04:05 " for the current local time, cached per second and thread.
void appendTimestamp(std::string& out) {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
    cachedSecond = now;
  }
  out.append(cached);
}

}  // namespace

bool LogFilter::shows(std::string_view line) const {
  if (verbose) return true;
  for (auto marker : kMarkers) {
    if (line.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::size_t LogFilter::Write(std::string_view line) const {
  if (shows(line)) writeAll(STDOUT_FILENO, line);
  return line.size();
}

namespace log {

void setOutput(Output out) { g_output.store(out); }
Output output() { return g_output.load(); }

bool writesEveryLine() { return g_output.load(std::memory_order_relaxed) != Output::Filtered || g_observer; }

void setObserver(Observer observer) {
  std::lock_guard lock(g_mu);
  g_observer = std::move(observer);
}

void formatLine(std::string& out, const char* file, int line, std::string_view message) {
  appendTimestamp(out);
  out.append(baseName(file));
  out.push_back(':');
  fmt::format_to(std::back_inserter(out), "{}", line);
  out.append(": ");
  for (char c : message) {
    // Keep every line a line: a client's CR or LF never starts a new one.
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
}

void write(const char* file, int line, std::string_view message) {
  Output out = g_output.load(std::memory_order_relaxed);
  // A filtered line is dropped before it is laid out: the prefix (time, file
  // base name, line number) never holds a marker word, and escaping a line
  // break adds none, so the message alone decides.
  if (out == Output::Filtered && !g_observer && !LogFilter{}.shows(message)) return;
  thread_local std::string buf;
  buf.clear();
  formatLine(buf, file, line, message);
  std::lock_guard lock(g_mu);
  if (g_observer) g_observer(buf);
  if (out == Output::Filtered) {
    LogFilter{}.Write(buf);
  } else {
    writeAll(STDERR_FILENO, buf);
  }
}

}  // namespace log
}  // namespace pw
