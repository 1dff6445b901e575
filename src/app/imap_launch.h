// Starts the IMAP service (plain IMAP, and IMAPS when certificates exist) on
// a thread of its own.
#pragma once

#include <string>

namespace pw::app {

void startImap(const std::string& imapAddr);

}  // namespace pw::app
