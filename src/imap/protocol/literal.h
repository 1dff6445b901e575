// Literals that are not kept in memory with their command.
//
// The parser keeps a command's literals in its frame (parser.h), which is
// small. The message of an APPEND may be large: the connection may then give
// the parser a LiteralSpool, and the parser hands the literal's bytes to it
// as they arrive instead of keeping them. The parsed command carries the
// message as a LiteralData: its bytes in memory, or the spool that holds them.
//
// The protocol code does no I/O itself: a spool is the connection's (the
// engine's spool is an unnamed temporary file, engine/literal_spool.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::imap {

// Holds the bytes of one literal outside the parser's frame. Written by the
// parser while the literal arrives, then read by whoever handles the command.
// Used by one thread at a time.
class LiteralSpool {
 public:
  virtual ~LiteralSpool() = default;
  // Appends the next bytes. The error's text is fit to show the client (the
  // parser refuses the command with it); after an error the spool is dropped.
  virtual Status append(std::string_view bytes) = 0;
  // The bytes appended so far.
  virtual uint64_t size() const = 0;
  // Reads up to out.size() bytes from `offset`; fewer only at the end (0 at
  // or past it).
  virtual Result<std::size_t> readAt(uint64_t offset, std::span<char> out) const = 0;
};

using LiteralSpoolPtr = std::shared_ptr<LiteralSpool>;

// A literal argument as a command carries it: its bytes in memory, or the
// spool that holds them. A value; copies share the spool.
class LiteralData {
 public:
  LiteralData() = default;
  explicit LiteralData(std::string bytes) : bytes_(std::move(bytes)) {}
  explicit LiteralData(LiteralSpoolPtr spool) : spool_(std::move(spool)) {}

  uint64_t size() const { return spool_ ? spool_->size() : bytes_.size(); }
  bool spooled() const { return spool_ != nullptr; }
  // The bytes, when held in memory (empty when spooled).
  const std::string& bytes() const { return bytes_; }
  // The spool, when spooled (null otherwise).
  const LiteralSpoolPtr& spool() const { return spool_; }

  // As LiteralSpool::readAt, from wherever the bytes are.
  Result<std::size_t> readAt(uint64_t offset, std::span<char> out) const;
  // The whole literal in one string; refused with "Literal larger than N
  // bytes" when it is larger than `maxBytes` (before anything is read).
  Result<std::string> load(std::size_t maxBytes) const;

 private:
  std::string bytes_;
  LiteralSpoolPtr spool_;
};

// A spooled literal in a frame: its bytes would start at `offset` (just after
// the CRLF of its announcement) but are in `spool` instead.
struct SpooledLiteral {
  std::size_t offset = 0;
  LiteralSpoolPtr spool;
};

}  // namespace pw::imap
