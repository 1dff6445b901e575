/*
 * Reads one password line, with terminal echo off only while a terminal is read, then checks it,
 * hashes it and prints the hash or a message. EchoOff is scoped to the read, so echo returns
 * before anything is printed, and the password bytes are wiped on every path.
 */
#include "app/hash_password.h"

#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "auth/password.h"

namespace pw::app {

namespace {

// Switches the terminal's echo off while it lives.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // When the attributes cannot be read, active_ stays false and the destructor leaves the
    // terminal alone.
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline, so the cursor moves on after Enter while the password stays
    // hidden.
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

enum class ReadStatus { Ok, TooLong, Failed };

// One line from `fd`, byte by byte so that nothing after it is consumed;
// `error` is the errno of a failed read.
ReadStatus readLine(int fd, std::string& line, int& error) {
  char c = 0;
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return ReadStatus::Failed;
    }
    if (n == 0 || c == '\n') break;
    // Checked before each byte is stored, so a line of exactly kMaxPasswordLine bytes passes and
    // one more byte fails; a trailing CR counts toward the limit.
    if (line.size() >= kMaxPasswordLine) return ReadStatus::TooLong;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return ReadStatus::Ok;
}

}  // namespace

int runHashPassword(int inFd, std::FILE* out, std::FILE* err) {
  std::string password;
  ReadStatus status;
  int error = 0;
  if (::isatty(inFd) == 1) {
    std::fputs("输入密码: ", err);
    std::fflush(err);
    EchoOff quiet(inFd);
    status = readLine(inFd, password, error);
  } else {
    status = readLine(inFd, password, error);
  }
  int exitStatus = 1;
  if (status == ReadStatus::Failed) {
    std::fprintf(err, "读取密码失败: %s\n", std::strerror(error));
  } else if (status == ReadStatus::TooLong) {
    std::fprintf(err, "密码过长 (最多 %zu 字节)\n", kMaxPasswordLine);
  } else if (password.empty()) {
    std::fputs("密码不能为空\n", err);
  } else if (auto hash = auth::hashPassword(password); !hash) {
    std::fprintf(err, "生成密码哈希失败: %s\n", hash.error().text().c_str());
  } else {
    std::fprintf(out, "%s\n", hash->c_str());
    exitStatus = 0;
  }
  OPENSSL_cleanse(password.data(), password.size());
  std::fflush(out);
  std::fflush(err);
  return exitStatus;
}

}  // namespace pw::app
