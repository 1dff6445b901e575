// The bounds and deadlines of the POP3 service, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace pw::pop3 {

// A command line, LF included. RFC 2449 allows 255 octets; this leaves room
// for long addresses and passwords. A longer line is skipped to its LF and
// answered "-ERR", so memory never grows with what a client sends.
inline constexpr std::size_t kMaxCommandLine = 4096;

// The session's read and write buffers.
inline constexpr std::size_t kReadBufferSize = 4096;
inline constexpr std::size_t kWriteBufferSize = 4096;
// RETR's writer for messages whose lines change on the way (stuffed dots,
// bare LFs) and for rebuilt ones: the runs between changes gather into
// writes of up to this size.
inline constexpr std::size_t kRetrWriteBuffer = 64 * 1024;
// RETR sends a raw file in wire form of at least this size from the file to
// a plain TCP socket (sendfile: no copies through this process); a smaller
// one costs less read and written in one piece (fewer system calls).
inline constexpr std::size_t kSendFileFrom = 32 * 1024;
// RETR's reply buffer (a raw message with its first and last line) is kept
// for the next RETR up to this capacity; a larger one is dropped.
inline constexpr std::size_t kKeptReplyBuffer = 256 * 1024;

// A client silent this long finds its session holding no more than it needs
// to wait: the stack its commands touched and RETR's reply buffer go back.
inline constexpr std::chrono::milliseconds kIdleReleaseAfter{250};

// Consecutive failing cycles that end a session.
inline constexpr int kMaxErrors = 5;

// Deadlines, each armed immediately before what it bounds.
inline constexpr auto kSessionStartDeadline = std::chrono::seconds(600);  // the greeting
inline constexpr auto kCommandReadDeadline = std::chrono::seconds(180);   // one command cycle
inline constexpr auto kReplyWriteDeadline = std::chrono::seconds(10);     // one reply (or 4 KiB of a listing)
inline constexpr auto kLoopReplyDeadline = std::chrono::seconds(60);      // the loop's own "-ERR" replies
inline constexpr auto kRetrWriteDeadline = std::chrono::seconds(120);     // a whole RETR transfer

// TCP keep-alive period on implicit-TLS connections.
inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(60);

// Characters of the hexadecimal form of a refused binary line that the log shows.
inline constexpr std::size_t kBinaryLogHexChars = 50;

}  // namespace pw::pop3
