/*
 * Wraps a Conn with one fixed read buffer, indexed by begin_ and end_, and one write buffer
 * bounded by a capacity. Each read method first consumes buffered bytes and calls fill() only when
 * it runs out. Because of this, peekByte, readLine, readExact and readSome can be mixed on one
 * stream without losing bytes.
 */
#include "net/buffered.h"

#include <algorithm>
#include <cstring>

namespace pw::net {

namespace {
// readExact reserves at most this much up front; a larger n grows as it arrives.
constexpr std::size_t kReserveLimit = 1 << 20;
}  // namespace

// Each buffer is at least 16 bytes, so a read always has room.
BufferedReader::BufferedReader(Conn* conn, std::size_t bufferSize)
    : conn_(conn), buf_(std::max<std::size_t>(bufferSize, 16), '\0') {}

std::string_view BufferedReader::bufferedView() const { return std::string_view(buf_.data() + begin_, end_ - begin_); }

void BufferedReader::discardBuffered() { begin_ = end_ = 0; }

void BufferedReader::reset(Conn* conn) {
  conn_ = conn;
  discardBuffered();
}

Status BufferedReader::fill() {
  // When the buffer is empty, it rewinds to the start. When it is full at the tail with consumed
  // bytes in front, the unread bytes slide down so the next read has space.
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == buf_.size() && begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto n = conn_->read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) return fail(std::move(n).error());
  end_ += *n;
  return {};
}

Result<std::string> BufferedReader::readLine(std::size_t maxLen) {
  std::string line;
  bool tooLong = false;
  for (;;) {
    auto avail = bufferedView();
    auto nl = avail.find('\n');
    std::size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
    // Once the line passes the bound it is dropped, but the loop keeps consuming until its LF.
    // With maxLen 10, a 12-byte line fails only after all 12 bytes are read.
    if (!tooLong && line.size() + take > maxLen) {
      tooLong = true;
      line.clear();  // memory stays bounded while the rest is skipped
    }
    if (!tooLong) line.append(avail.substr(0, take));
    begin_ += take;
    if (nl != std::string_view::npos) {
      if (tooLong) return fail(fmt::format("line too long (more than {} bytes)", maxLen), ErrorKind::TooLong);
      return line;
    }
    // An unterminated partial line is discarded when fill reports the end of the stream.
    if (auto st = fill(); !st) return fail(std::move(st).error());
  }
}

Result<char> BufferedReader::peekByte() {
  if (begin_ == end_) {
    if (auto st = fill(); !st) return fail(std::move(st).error());
  }
  return buf_[begin_];
}

Result<std::string> BufferedReader::readExact(std::size_t n) {
  std::string out;
  out.reserve(std::min(n, kReserveLimit));
  while (out.size() < n) {
    if (begin_ == end_) {
      if (auto st = fill(); !st) {
        // EOF after some bytes gets its own text; EOF before any byte passes the connection's
        // error through.
        if (st.error().isEof() && !out.empty()) return fail("unexpected EOF", ErrorKind::Eof);
        return fail(std::move(st).error());
      }
    }
    std::size_t take = std::min(n - out.size(), end_ - begin_);
    out.append(buf_.data() + begin_, take);
    begin_ += take;
  }
  return out;
}

Result<std::size_t> BufferedReader::readSome(char* out, std::size_t max) {
  if (max == 0) return std::size_t{0};
  if (begin_ == end_) {
    // Nothing buffered: read straight into the caller's memory.
    return conn_->read(std::span<char>(out, max));
  }
  std::size_t take = std::min(max, end_ - begin_);
  std::memcpy(out, buf_.data() + begin_, take);
  begin_ += take;
  return take;
}

BufferedWriter::BufferedWriter(Conn* conn, std::size_t bufferSize)
    : conn_(conn), capacity_(std::max<std::size_t>(bufferSize, 16)) {
  buf_.reserve(capacity_);
}

Status BufferedWriter::write(std::string_view data) {
  if (buf_.size() + data.size() <= capacity_) {
    buf_.append(data);
    return {};
  }
  if (auto st = flush(); !st) return st;
  // After the flush, data at least as large as the buffer goes straight to the connection instead
  // of being copied.
  if (data.size() >= capacity_) return conn_->write(data);
  buf_.append(data);
  return {};
}

Status BufferedWriter::flush() {
  if (buf_.empty()) return {};
  auto st = conn_->write(buf_);
  // After a failed write the stream is broken (part of it may have gone out):
  // drop the rest rather than send it out of order later.
  buf_.clear();
  return st;
}

void BufferedWriter::reset(Conn* conn) {
  conn_ = conn;
  buf_.clear();
}

}  // namespace pw::net
