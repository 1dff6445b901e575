// The grammar of IMAP commands (RFC 3501 and the extensions the engine
// offers): one complete frame in, a Command or the reason for BAD out.
//
// Pure functions, thread-safe; safe on any bytes.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "imap/protocol/command.h"
#include "imap/protocol/lexer.h"

namespace pw::imap {

// Parses a whole frame: tag, command name, arguments, line end.
Result<Command> parseCommand(std::string_view frame);

// FETCH arguments after the sequence set: a macro, one item or a list, with
// the macros ALL, FAST and FULL expanded.
Result<std::vector<FetchItem>> parseFetchItems(Lexer& lx);
// SEARCH keys up to the end of the command, as one Kind::And node.
Result<SearchKey> parseSearchKeys(Lexer& lx);

}  // namespace pw::imap
