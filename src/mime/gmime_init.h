// One-time GMime set-up for the whole process (internal to src/mime).
#pragma once

namespace pw::mime::detail {

// Initialises GMime once per process; safe to call from any thread, any number
// of times. Every function of this folder that calls GMime calls this first.
void initGMime();

}  // namespace pw::mime::detail
