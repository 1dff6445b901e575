// SMTP reply lines (RFC 5321 section 4.2).
//
// Trusts nothing in the texts it is given: a text that came from a session
// error (and so perhaps from the client) can never break a reply into two
// lines or pass kMaxReplyText.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pw::smtp {

// "code text\r\n", e.g. formatReply(250, "2.0.0 OK"). Line breaks and other
// control characters in `text` become spaces; a long text is cut at a UTF-8
// character boundary.
std::string formatReply(int code, std::string_view text);

// A multi-line reply: "code-line1\r\n" ... "code lineN\r\n" (one line when
// `lines` holds one). Each line is cleaned as by formatReply.
std::string formatMultiline(int code, std::span<const std::string> lines);

// The text made safe for one reply line (the rule of formatReply).
std::string replyText(std::string_view text);

}  // namespace pw::smtp
