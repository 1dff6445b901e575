// The grammar of IMAP commands (RFC 3501 and the extensions the engine
// offers): one complete frame in, a Command or the reason for BAD out.
//
// Pure functions, thread-safe; safe on any bytes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imap/protocol/command.h"
#include "imap/protocol/lexer.h"

namespace pw::imap {

// Parses a whole frame: tag, command name, arguments, line end. `spooled`:
// the frame's literals whose bytes are in spools (only APPEND's message may
// be one).
Result<Command> parseCommand(std::string_view frame, std::span<const SpooledLiteral> spooled = {});

// What the literal announced at the end of `frame` is for, `frame` being a
// command's frame so far (its last line the one that announces the literal).
struct LiteralContext {
  bool appendMessage = false;  // APPEND's message: the frame is an APPEND up to it
  std::string mailbox;         // appendMessage: the target, as parseCommand gives it
};
LiteralContext literalContext(std::string_view frame, std::span<const SpooledLiteral> spooled = {});

// FETCH arguments after the sequence set: a macro, one item or a list, with
// the macros ALL, FAST and FULL expanded.
Result<std::vector<FetchItem>> parseFetchItems(Lexer& lx);
// SEARCH keys up to the end of the command, as one Kind::And node.
Result<SearchKey> parseSearchKeys(Lexer& lx);

}  // namespace pw::imap
