// OpenSSL's error queue as error texts (internal to src/tls).
#pragma once

#include <string>

namespace pw::tls {

// Empties this thread's OpenSSL error queue and returns "tls: <reason>" for
// its first entry (the root cause), or "tls: <fallback>" when it was empty.
std::string takeSslError(const char* fallback);

// Empties this thread's OpenSSL error queue.
void clearSslErrors();

}  // namespace pw::tls
