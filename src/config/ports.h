// Warnings about questionable port settings, given while config.ini loads.
#pragma once

#include "config/config.h"

namespace pw::config {

// Logs a warning for every port that several services share (once per extra
// service), for every privileged port (below 1024, 0 and negatives included)
// and for every standard mail port configured for another service than its
// usual one. Never fails and never stops loading.
void validatePorts(const Server& s);

}  // namespace pw::config
