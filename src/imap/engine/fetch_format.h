// Formatting of the structured FETCH values: ENVELOPE, BODY and
// BODYSTRUCTURE, as RFC 3501 section 7.4.2 writes them.
//
// Pure functions, thread-safe; they append to `out` and never fail.
#pragma once

#include <string>

#include "imap/engine/message_data.h"

namespace pw::imap {

// "(date subject from sender reply-to to cc bcc in-reply-to message-id)".
// Sender and reply-to default to from when empty, as RFC 3501 asks.
void appendEnvelope(std::string& out, const Envelope& env);
// The structure of a message: with extension data for BODYSTRUCTURE
// (`extended`), without for BODY.
void appendBodyStructure(std::string& out, const BodyStructure& body, bool extended);

}  // namespace pw::imap
