// The guard around the reader of one message's data.
//
// Passes the bytes through unchanged and counts them, logs slow reads, and
// refuses two kinds of content that cannot be a mail message: a chunk that
// starts like a TLS handshake record (0x16), and a chunk whose first 16 bytes
// hold a control byte 0x01-0x08 without a MIME header name. Every check looks
// at one chunk as the source returned it.
//
// A time-out is always passed on as an error: a message cut short by a
// silent client is never taken as complete.
//
// Used by the one thread that runs a DATA call; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "net/conn.h"
#include "smtp/server/session_interface.h"

namespace pw::smtp {

inline constexpr const char* kTlsOnPlainError = "SSL handshake detected on non-SSL connection";
inline constexpr const char* kBinaryDataError = "suspicious binary data in SMTP stream";

class SafeReader {
 public:
  // `conn` is the source's connection when the source is one (its read
  // deadline is then set to now + timeout before every read), else null.
  SafeReader(DataReader& source, std::chrono::milliseconds timeout, net::Conn* conn = nullptr);

  // Reads into buf: bytes (> 0), or the source's error (ErrorKind::Eof, text
  // "EOF", at the end of the data), or one of the two refusals above.
  Result<std::size_t> Read(std::span<char> buf);

  int64_t readCount() const { return readCount_; }

 private:
  DataReader& r_;
  std::chrono::milliseconds timeout_;
  net::Conn* conn_;
  int64_t readCount_ = 0;
  std::chrono::steady_clock::time_point lastActivity_;
  std::string peeked_;
};

// True when `err` is the end of the data or a failure of the connection,
// recognised by the words of its text.
bool isConnectionError(const Error& err);

}  // namespace pw::smtp
