// DKIM in tests: new private keys, and an independent verifier (Debian's
// python3-dkim, run by the system's Python, /usr/bin/python3, where the
// Debian package installs it) that is handed the key record directly instead
// of looking it up in DNS.
#pragma once

#include <string>

namespace pw::test {

// A new private key as PEM text: `type` "RSA" (of `bits` bits), "EC"
// (P-256) or another OpenSSL key type name ("ED25519"); encrypted with
// `cipher` and the passphrase "secret" when `cipher` names one.
std::string newKeyPem(const std::string& type, int bits = 2048, const char* cipher = nullptr);

enum class DkimVerdict { Pass, Fail, Error };

// Verifies the first DKIM-Signature of `message`, answering every key
// look-up with the TXT record text `record` ("v=DKIM1; k=...; p=...").
// Error: the verifier could not run (missing module, crash); `detail` then
// holds its output.
DkimVerdict dkimVerify(const std::string& message, const std::string& record, std::string* detail = nullptr);

}  // namespace pw::test
