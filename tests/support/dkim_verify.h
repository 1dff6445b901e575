// An independent DKIM verifier for tests: Debian's python3-dkim, run by the
// system's Python (/usr/bin/python3, where the Debian package installs it),
// with the key record handed over directly instead of looked up in DNS.
#pragma once

#include <string>

namespace pw::test {

enum class DkimVerdict { Pass, Fail, Error };

// Verifies the first DKIM-Signature of `message`, answering every key
// look-up with the TXT record text `record` ("v=DKIM1; k=...; p=...").
// Error: the verifier could not run (missing module, crash); `detail` then
// holds its output.
DkimVerdict dkimVerify(const std::string& message, const std::string& record, std::string* detail = nullptr);

}  // namespace pw::test
