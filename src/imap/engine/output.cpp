/*
 * Small writes collect in the buffer and go out in batches of kOutputBufferSize or at flush, while
 * large values bypass it. Every send is copied to the trace first, and its first failure is kept.
 */
#include "imap/engine/output.h"

#include "imap/engine/trace.h"
#include "imap/protocol/imap_limits.h"

namespace pw::imap {

Output::Output(net::Conn* conn, ConnTrace* trace) : conn_(conn), trace_(trace) { buf_.reserve(kOutputIdleBuffer); }

Status Output::send(std::string_view data) {
  // Once a send has failed, that failure is returned without writing, so every later write does
  // nothing.
  if (!status_) return status_;
  if (data.empty()) return status_;
  if (conn_ == nullptr) {
    status_ = fail("use of closed network connection", ErrorKind::Closed);
    return status_;
  }
  if (trace_ != nullptr) {
    trace_->sent(data);
    trace_->flushSent();
  }
  conn_->setWriteDeadline(net::after(kWriteTimeout));
  status_ = conn_->write(data);
  return status_;
}

Status Output::write(std::string_view data) {
  buf_.append(data);
  return commit();
}

Status Output::commit() {
  if (buf_.size() < kOutputBufferSize) return status_;
  return flush();
}

Status Output::writeBulk(std::string_view data) {
  if (data.size() < kOutputBufferSize) return write(data);
  if (auto s = flush(); !s) return s;
  return send(data);
}

void Output::trim() {
  if (!buf_.empty() || buf_.capacity() <= kOutputIdleBuffer) return;
  std::string small;
  small.reserve(kOutputIdleBuffer);
  buf_.swap(small);
}

Status Output::flush() {
  // The buffer is cleared even when the send fails; its bytes are dropped and the failure stays in
  // status_.
  Status s = send(buf_);
  buf_.clear();
  return s;
}

}  // namespace pw::imap
