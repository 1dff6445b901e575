/*
 * Implements SafeReader's per-chunk checks and the classifier of connection errors. Each Read
 * renews the connection's deadline, then serves buffered peeked_ bytes if there are any, else
 * reads once from the source. It counts the bytes, logs a slow read, refuses a chunk whose first
 * byte is 0x16, passes errors on, and finally refuses a chunk whose sample holds a control byte
 * but no MIME header name. isConnectionError decides by the error kind or by words in the error
 * text.
 */
#include "smtp/delivery/safe_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "base/text.h"

namespace pw::smtp {

namespace {

constexpr auto kSlowRead = std::chrono::seconds(5);
constexpr std::size_t kSampleSize = 16;
constexpr std::size_t kHexDumpBytes = 50;
constexpr unsigned char kTlsHandshakeRecord = 0x16;

bool hasControlByte(std::string_view sample) {
  return std::any_of(sample.begin(), sample.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x01 && b <= 0x08;
  });
}

}  // namespace

SafeReader::SafeReader(DataReader& source, std::chrono::milliseconds timeout, net::Conn* conn)
    : r_(source), timeout_(timeout), conn_(conn), lastActivity_(std::chrono::steady_clock::now()) {}

Result<std::size_t> SafeReader::Read(std::span<char> buf) {
  // Reset at the start of each call, so the slow-read log measures only this call's source read:
  // one read that takes over 5 s once at least one byte has been counted.
  lastActivity_ = std::chrono::steady_clock::now();
  // Renewed on each call, so the timeout bounds each single read rather than the whole message.
  if (conn_ != nullptr && timeout_.count() > 0) conn_->setReadDeadline(net::after(timeout_));

  // Buffered bytes are returned without touching the source and without the content checks.
  if (!peeked_.empty()) {
    std::size_t n = std::min(buf.size(), peeked_.size());
    std::memcpy(buf.data(), peeked_.data(), n);
    peeked_.erase(0, n);
    readCount_ += static_cast<int64_t>(n);
    return n;
  }

  auto got = r_.read(buf);
  // A failed read counts as zero bytes, so readCount_ is unchanged on error.
  std::size_t n = got ? *got : 0;
  readCount_ += static_cast<int64_t>(n);

  auto now = std::chrono::steady_clock::now();
  if (now - lastActivity_ > kSlowRead && readCount_ > 0) {
    double secs = std::chrono::duration<double>(now - lastActivity_).count();
    LOG("SafeReader: 已读取 {} 字节数据，自上次活动已过 {:.1f} 秒", readCount_, secs);
    lastActivity_ = now;
  }

  // Only the first byte of each chunk is tested; a 0x16 later in a chunk passes. The refused bytes
  // are already in readCount_.
  if (n > 0 && static_cast<unsigned char>(buf[0]) == kTlsHandshakeRecord) {
    LOG("检测到SSL握手尝试，但当前连接不是SSL模式。客户端应该使用465端口进行SMTPS连接");
    return fail(kTlsOnPlainError);
  }

  if (!got) {
    const Error& err = got.error();
    if (isConnectionError(err)) {
      LOG("连接在读取过程中出现错误: {} (已读取 {} 字节)", err, readCount_);
    } else if (err.isTimeout()) {
      // A time-out is passed on even after some data: the message is
      // incomplete, and storing it as accepted would lose its end.
      LOG("连接读取超时: {} (已读取 {} 字节)", err, readCount_);
    }
    return got;
  }

  // Only the first 16 bytes are sampled. A chunk whose sample names "Content-Type" passes even
  // when it holds control bytes, and control bytes after byte 16 are never examined.
  std::string_view sample(buf.data(), std::min(kSampleSize, n));
  bool hasMimeHeader =
      sample.find("MIME-Version") != std::string_view::npos || sample.find("Content-Type") != std::string_view::npos;
  if (!hasMimeHeader && hasControlByte(sample)) {
    LOG("收到可疑的二进制数据：{}", hexLower(std::string_view(buf.data(), std::min(kHexDumpBytes, n))));
    return fail(kBinaryDataError);
  }
  return n;
}

bool isConnectionError(const Error& err) {
  static constexpr std::string_view kMarkers[] = {"connection reset",
                                                  "broken pipe",
                                                  "reset by peer",
                                                  "i/o timeout",
                                                  "use of closed network connection",
                                                  "WSARecv",
                                                  "wsarecv",
                                                  "An existing connection was forcibly closed",
                                                  "EOF"};
  // The Eof kind is enough on its own. Otherwise a case-sensitive substring match on the text
  // decides, so any text containing "EOF" also counts.
  if (err.isEof()) return true;
  const std::string& text = err.text();
  return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                     [&](std::string_view m) { return text.find(m) != std::string::npos; });
}

}  // namespace pw::smtp
