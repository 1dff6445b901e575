// Parsing of SMTP command lines and of the MAIL/RCPT arguments, free of I/O.
//
// Trusts nothing: every function takes one command line (already bounded by
// kMaxCommandLine) and fails with a reply-ready Error: code() is the reply
// code and text() the rest of the reply ("5.5.4 ..."), so that a caller
// answers formatReply(e.code(), e.text()).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "smtp/server/session_interface.h"

namespace pw::smtp {

// A command line split into its verb (upper-cased) and argument (the rest,
// without surrounding blanks).
struct CommandLine {
  std::string verb;
  std::string arg;
};

// Splits `line` (without its line ending).
CommandLine splitCommand(std::string_view line);

// The line without its ending ("\r\n", "\n").
std::string_view stripLineEnding(std::string_view line);

// One ESMTP parameter "KEY[=value]" of MAIL FROM or RCPT TO.
struct Param {
  std::string key;  // upper-cased
  std::string value;
  bool hasValue = false;
};

// The argument of MAIL FROM / RCPT TO: the address inside the angle brackets
// (source route removed; empty for "<>") and the parameters after it.
struct PathArgument {
  std::string address;
  std::vector<Param> params;
};

// Parses "FROM:<address> params" (keyword "FROM") or "TO:<address> params"
// (keyword "TO"), the keyword without regard to case. A path without angle
// brackets is taken up to the first blank, as many clients send it.
Result<PathArgument> parsePathArgument(std::string_view arg, std::string_view keyword);

// Reads the parameters of MAIL FROM: SIZE, BODY and AUTH. A declared size
// above maxMessageBytes (when that is above 0) fails with 552.
Result<MailOptions> parseMailParams(std::span<const Param> params, int64_t maxMessageBytes);

// Decodes xtext (RFC 3461: "+" and two upper-case hex digits stand for a byte).
Result<std::string> decodeXtext(std::string_view text);

// An error that is a whole reply: code and "enhanced-code text".
Error replyError(int code, std::string text);

}  // namespace pw::smtp
