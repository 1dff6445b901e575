// The process entry.
#pragma once

namespace pw::app {

inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kAuthor = "Postwick 团队";
inline constexpr const char* kAuthorEmail = "team@postwick.example";
inline constexpr const char* kWebsite = "https://postwick.example";

// Parses the command line, sets up the log, loads the configuration, applies
// the command-line overrides, checks the main ports, launches every service
// and waits for SIGINT or SIGTERM.
//
// Returns the exit status for the paths that end before the services start:
// 0 after -version, -help or -h, 1 after a fatal start-up error, 2 after a
// malformed command line. -dkim-keygen makes a key and prints what to
// configure and publish instead of starting (0, or 1 when it fails). On SIGINT/SIGTERM it logs the shutdown line and
// ends the process itself with status 0 (std::_Exit), without running static
// destructors under the service threads, which are still running.
//
// Must be called on the main thread before any other thread exists: it blocks
// SIGINT and SIGTERM (every later thread inherits the mask, so only the
// start-up thread receives them) and ignores SIGPIPE.
int run(int argc, char** argv);

}  // namespace pw::app
