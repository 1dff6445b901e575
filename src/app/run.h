#pragma once

namespace pw::app {

// The process entry: parses the command line, loads the configuration,
// launches every service and waits for SIGINT/SIGTERM. Returns the exit status.
int run(int argc, char** argv);

}  // namespace pw::app
