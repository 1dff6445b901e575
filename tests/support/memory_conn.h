// An in-memory connection for fuzz targets and benchmarks: reads hand out a
// fixed input in pieces of at most `piece` bytes (so that lines and literals
// span reads), then the end of data; writes are appended to `output` when one
// is given, and counted. After close() reads and writes fail as on a closed
// socket. Header-only, so that fuzz builds need no test library.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "net/conn.h"

namespace pw::test {

class MemoryConn final : public net::Conn {
 public:
  explicit MemoryConn(std::string_view input, std::size_t piece = 65536, std::string* output = nullptr)
      : input_(input), piece_(std::max<std::size_t>(piece, 1)), output_(output) {}

  Result<std::size_t> read(std::span<char> buf) override {
    if (closed_) return fail("use of closed network connection", ErrorKind::Closed);
    if (input_.empty()) return fail("EOF", ErrorKind::Eof);
    const std::size_t n = std::min({buf.size(), piece_, input_.size()});
    std::copy_n(input_.data(), n, buf.data());
    input_.remove_prefix(n);
    return n;
  }
  Status write(std::string_view data) override {
    if (closed_) return fail("use of closed network connection", ErrorKind::Closed);
    if (output_ != nullptr) output_->append(data);
    written_ += data.size();
    return {};
  }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  Status setKeepAlive(std::chrono::seconds) override { return {}; }
  void close() override { closed_ = true; }
  std::string remoteAddr() const override { return "192.0.2.1:4321"; }
  bool isTls() const override { return false; }
  int fd() const override { return -1; }

  std::size_t written() const { return written_; }

 private:
  std::string_view input_;
  std::size_t piece_;
  std::string* output_;
  std::size_t written_ = 0;
  bool closed_ = false;
};

}  // namespace pw::test
