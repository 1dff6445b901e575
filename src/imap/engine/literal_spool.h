// The engine's literal spool: the message of an APPEND too large to hold in
// memory goes, as it arrives, to an unnamed file in the spool folder
// (fs::ScratchFile), and the backend reads it from there. Nothing is left in
// the folder after a crash; the file is gone when the last copy of the
// command's LiteralData is.
#pragma once

#include <string>

#include "base/error.h"
#include "imap/protocol/literal.h"

namespace pw::imap {

// A new, empty spool in `dir`. The error is the file system's (for the log).
Result<LiteralSpoolPtr> makeFileSpool(const std::string& dir);

}  // namespace pw::imap
