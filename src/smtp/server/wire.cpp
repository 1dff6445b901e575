/*
 * Wraps one connection in a buffered reader and writer that share the current Conn, and upgrade
 * swaps all three together. A read that may wait first flushes pending replies and arms the read
 * deadline. A failed write sets writeFailed_, and after that nothing more is written.
 */
#include "smtp/server/wire.h"

#include <algorithm>
#include <array>

namespace pw::smtp {

Wire::Wire(net::Conn& conn, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
    : conn_(&conn), readTimeout_(readTimeout), writeTimeout_(writeTimeout), in_(&conn), out_(&conn) {}

void Wire::upgrade(net::Conn& conn) {
  conn_ = &conn;
  in_.reset(&conn);
  out_.reset(&conn);
}

void Wire::armRead() { conn_->setReadDeadline(std::min(net::after(readTimeout_), readLimit_)); }

Result<std::string> Wire::readLine(std::size_t maxLen) {
  // A complete line already buffered is returned without flushing, so replies to pipelined
  // commands collect until the server must wait for the client.
  if (in_.bufferedView().find('\n') == std::string_view::npos) {
    if (auto st = flush(); !st) return fail(std::move(st).error());
  }
  armRead();
  return in_.readLine(maxLen);
}

Result<std::string_view> Wire::input() {
  if (in_.buffered() == 0) {
    if (auto st = flush(); !st) return fail(std::move(st).error());
    armRead();
    // peekByte forces one fill of the buffer, so the view returned after it is never empty.
    if (auto b = in_.peekByte(); !b) return fail(std::move(b).error());
  }
  return in_.bufferedView();
}

void Wire::consume(std::size_t n) {
  // The reader has no skip: copy the bytes out (they are in its buffer, so no
  // connection read happens) and drop them.
  std::array<char, 4096> sink;
  while (n > 0) {
    auto got = in_.readSome(sink.data(), std::min(n, sink.size()));
    if (!got || *got == 0) return;
    n -= *got;
  }
}

Status Wire::send(std::string_view data) {
  if (writeFailed_) return fail("smtp: connection no longer writable", ErrorKind::Closed);
  conn_->setWriteDeadline(net::after(writeTimeout_));
  auto st = out_.write(data);
  if (!st) writeFailed_ = true;
  return st;
}

Status Wire::flush() {
  // An empty buffer succeeds even after a failed write, so a later read is not refused here on
  // that account.
  if (out_.buffered() == 0) return {};
  if (writeFailed_) return fail("smtp: connection no longer writable", ErrorKind::Closed);
  conn_->setWriteDeadline(net::after(writeTimeout_));
  auto st = out_.flush();
  if (!st) writeFailed_ = true;
  return st;
}

}  // namespace pw::smtp
