// The parsing half of SMTP DATA: from the raw message bytes to the fields that
// every local copy stores (subject, content type, date, body, attachment
// descriptions), with the process log lines of each step.
//
// Trusts nothing in the message; the bounds are those of mime/message.h. Pure apart
// from logging and reading the clock; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace pw::smtp {

// One attachment part: its name, lower-case media type, content identifier
// (angle brackets removed) and decoded size in bytes. The content is dropped.
struct AttachmentInfo {
  std::string filename;
  std::string contentType;
  std::string contentId;
  std::uint64_t size = 0;
};

struct IntakeResult {
  std::string subject;      // decoded Subject, "" when absent
  std::string contentType;  // lower-case media type, "text/plain" when absent or unparsable
  Time date;                // the Date header, or the arrival time
  std::string body;         // the chosen body text; "" means: call fillEmptyBody per copy
  // "text/html" or "text/plain" when the body came from such a part of a
  // multipart message, else "".
  std::string bodyType;
  std::vector<AttachmentInfo> attachments;
  bool hasAttachments = false;  // an attachment part was seen, even one that could not be read
};

// Parses the message `raw` (header and body, line endings as sent). The
// client address, envelope sender and recipients appear only in log lines.
// Fails with the parser's error (mime/message.h) when the message as a whole cannot
// be parsed; that error is also logged.
Result<IntakeResult> parseIntake(std::string_view raw, std::string_view clientAddr, std::string_view sender,
                                 const std::vector<std::string>& recipients);

struct FilledBody {
  std::string body;
  // "text/html" or "text/plain" when the body was recovered from a part found
  // in the raw text, "" for the placeholder text.
  std::string bodyType;
};

// The body for a local copy whose parsed body is empty: a placeholder naming
// the size and content type, replaced by text recovered from the raw message
// when a text/html or text/plain part can be found in it (taken verbatim,
// transfer encoding not undone). Logs the warning and any recovery.
FilledBody fillEmptyBody(std::string_view raw, std::string_view subject, std::string_view contentType);

}  // namespace pw::smtp
