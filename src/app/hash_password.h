// `mail_server -hash-password`: reads one password from standard input and
// prints its yescrypt hash, the value to put after `<name>_password =` in
// config.ini.
//
// When standard input is a terminal the password is asked for on standard
// error and not echoed (the terminal's echo is switched off while it is
// typed, and restored). The line ends at LF (a CR before it is dropped) or at
// the end of the input; it is bounded (kMaxPasswordLine). Runs on the
// start-up thread before anything else; writes nothing to the log.
#pragma once

#include <cstddef>
#include <cstdio>

namespace pw::app {

inline constexpr std::size_t kMaxPasswordLine = 4096;

// Reads from file descriptor `inFd`, prints the hash on `out` and any error
// on `err`. Returns the process's exit status: 0, or 1 for an empty or
// over-long password, a read failure, or a failure to hash.
int runHashPassword(int inFd, std::FILE* out, std::FILE* err);

}  // namespace pw::app
