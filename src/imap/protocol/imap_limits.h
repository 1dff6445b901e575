// Every bound the IMAP engine puts on what a client sends or makes the server
// hold, in one place. Checked before anything is allocated; a breach is
// answered with the protocol's error and the session stays in step.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pw::imap {

// One line of a command (up to a literal or the end), CRLF included. Long
// enough for the UID sets that clients build when they sync large mailboxes.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;

// One literal before login: enough for a user name or password, nothing more.
inline constexpr std::size_t kMaxLiteralBeforeLogin = 8 * 1024;
// One literal held in memory after login. The message of an APPEND may be
// larger (up to kMaxMessageLiteral): it then goes to a spool file.
inline constexpr std::size_t kMaxLiteralAfterLogin = 256 * 1024;
// The message of an APPEND.
inline constexpr std::size_t kMaxMessageLiteral = 64 * 1024 * 1024;

// A whole command held in memory, its lines and literals together (spooled
// literals not counted).
inline constexpr std::size_t kMaxCommandBeforeLogin = 64 * 1024;
inline constexpr std::size_t kMaxCommandAfterLogin = 1024 * 1024;

// The bytes of literals held in memory by all connections together; a
// literal that would go over it is refused before it is sent, and the client
// may try again.
inline constexpr std::size_t kLiteralMemoryBudget = 64 * 1024 * 1024;

// Literals in one command.
inline constexpr std::size_t kMaxLiteralsPerCommand = 64;

// Depth of parenthesised lists and of NOT/OR chains in SEARCH criteria (the
// parser recurses; connection threads have modest stacks).
inline constexpr int kMaxNesting = 32;

// Depth of a BODYSTRUCTURE the engine writes; deeper parts are written as
// opaque leaves.
inline constexpr int kMaxBodyDepth = 32;

// Bad commands in a row before the engine ends the session with BYE.
inline constexpr int kMaxBadCommands = 20;

// Failed LOGIN/AUTHENTICATE attempts on one connection before BYE.
inline constexpr int kMaxAuthFailures = 5;

// Entries in an ID parameter list and the length of each (RFC 2971).
inline constexpr std::size_t kMaxIdPairs = 30;
inline constexpr std::size_t kMaxIdValue = 1024;

// What the backend may build ahead of the FETCH writer: records, and the
// bytes of their contents (one record is always let through).
inline constexpr std::size_t kFetchQueueRecords = 256;
inline constexpr std::size_t kFetchQueueBytes = 4 * 1024 * 1024;

// Output buffer; values of at least this size bypass it.
inline constexpr std::size_t kOutputBufferSize = 64 * 1024;
// How long a client may stay silent before its connection's thread gives
// back the stack its commands touched (see net::releaseUnusedStack).
inline constexpr std::chrono::milliseconds kStackReleaseAfter{250};
// A connection's read buffer: while it receives commands, and after a read
// filled it (a literal on its way).
inline constexpr std::size_t kReadBufferSmall = 4 * 1024;
inline constexpr std::size_t kReadBufferLarge = 16 * 1024;
// What the output buffer starts with and shrinks back to between commands.
inline constexpr std::size_t kOutputIdleBuffer = 4 * 1024;

// How long one write to the client may block (a client that never reads).
inline constexpr std::chrono::seconds kWriteTimeout{300};

// How often IDLE checks the selected mailbox for changes.
inline constexpr std::chrono::milliseconds kIdlePollInterval{5000};

}  // namespace pw::imap
