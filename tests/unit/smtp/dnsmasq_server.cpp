/*
 * Runs dnsmasq as a child process to serve as a DNS server for tests. start probes for a free
 * loopback UDP port and builds a command line holding only the given records plus a ready.test
 * record. It spawns the process with its output sent to a log in the object's temp directory, then
 * polls lookupHost until ready.test resolves. A failed attempt is retried up to kAttempts times.
 * stop, also run by the destructor, sends SIGTERM and reaps the child.
 */
#include "dnsmasq_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "smtp/client/mx.h"

extern char** environ;

namespace pw::test {

namespace {

// Returns the first of the fixed paths that is executable, or nullptr.
const char* findDnsmasq() {
  for (const char* p : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq", "/sbin/dnsmasq"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// A UDP port on 127.0.0.1 that was free a moment ago.
int freeUdpPort() {
  // Binding to port 0 lets the kernel choose a port, and getsockname reads it back. The socket is
  // closed before returning, so another process may bind the port first. Returns 0 on any failure.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

std::unique_ptr<DnsmasqServer> DnsmasqServer::start(const std::vector<std::string>& records, std::string& why) {
  const char* bin = findDnsmasq();
  if (bin == nullptr) {
    why = "dnsmasq is not installed (Debian package dnsmasq-base)";
    return nullptr;
  }
  constexpr int kAttempts = 5;  // a port taken between the probe and dnsmasq's bind
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A fresh object per attempt. A failed one is destroyed when the iteration ends, and its
    // destructor stops any process still running.
    std::unique_ptr<DnsmasqServer> s(new DnsmasqServer());
    s->port_ = freeUdpPort();
    if (s->port_ == 0) {
      why = "no free UDP port on 127.0.0.1";
      return nullptr;
    }
    const std::string logPath = (s->dir_ / "dnsmasq.log").string();
    // ready.test is the name the readiness loop below resolves.
    std::vector<std::string> args = {bin,
                                     "--no-daemon",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--local=/test/",
                                     fmt::format("--port={}", s->port_),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--host-record=ready.test,127.0.0.9"};
    args.insert(args.end(), records.begin(), records.end());
    std::vector<char*> argv;
    // argv points into the strings in args, so args must live until posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin comes from /dev/null, and stderr is duplicated onto the truncated log on stdout. Both
    // then appear in the `why` messages.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&s->pid_, bin, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number rather than setting errno.
    if (rc != 0) {
      s->pid_ = -1;
      why = fmt::format("cannot start {}: {}", bin, std::strerror(rc));
      return nullptr;
    }

    // Ready once it answers; bounded.
    const smtp::DnsSettings probe{s->server(), std::chrono::milliseconds(300)};
    // Fifty probes, each with a 300 ms lookup timeout and a 100 ms sleep, bound the wait to about
    // 20 s per attempt.
    for (int i = 0; i < 50; ++i) {
      int status = 0;
      // With WNOHANG, waitpid returns the pid only once the child has exited. pid_ is cleared so
      // the destructor never signals a reaped pid. The break moves on to the next attempt, for
      // example when the port was taken.
      if (::waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
        s->pid_ = -1;
        why = "dnsmasq exited at start: " + readFile(logPath);
        break;
      }
      if (smtp::lookupHost("ready.test", probe)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A child still running but silent keeps its pid, so the destructor of s kills it as the loop
    // continues. After the last attempt, `why` holds the last reason.
    if (s->pid_ != -1) why = "dnsmasq does not answer: " + readFile(logPath);
  }
  return nullptr;
}

std::string DnsmasqServer::server() const { return fmt::format("127.0.0.1:{}", port_); }

void DnsmasqServer::stop() {
  // pid_ is -1 if the process never started or was already reaped, so a second stop does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

DnsmasqServer::~DnsmasqServer() { stop(); }

}  // namespace pw::test
