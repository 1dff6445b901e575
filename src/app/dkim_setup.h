// DKIM at start-up: the served domains' signing keys, and the -dkim-keygen
// command that makes a key and says what to configure and publish.
//
// Runs on the start-up thread only.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "dkim/dkim_signer.h"

namespace pw::app {

inline constexpr const char* kDefaultDkimSelector = "postwick";

// The keys of the domains in cfg.DKIM. A domain whose settings are
// incomplete, or whose key cannot be loaded, gets a warning line ("警告: ...")
// and no key: its mail goes out unsigned, and start-up goes on.
std::shared_ptr<const dkim::KeySet> loadDkimKeys(const config::Config& cfg);

// The file -dkim-keygen writes for `domain`: certs/<domain>.dkim.key.
std::string dkimKeyPath(const std::string& domain);

// Makes a new RSA key for `domain` in dkimKeyPath(domain) (owner-only, and
// never over an existing file; the folder is made when missing) and returns
// the text to print: the file, the config.ini lines, and the DNS TXT record
// "<selector>._domainkey.<domain>" in character-strings of at most 255 bytes.
// Errors: a domain or selector that is not a DNS name, an existing file, a
// failure to make or write the key.
Result<std::string> dkimKeygen(const std::string& domain, const std::string& selector);

}  // namespace pw::app
