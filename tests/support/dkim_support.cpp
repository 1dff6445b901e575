/*
 * Test helpers for DKIM: newKeyPem generates a private key with OpenSSL and returns it as PEM,
 * encrypted under a fixed passphrase when a cipher is named. dkimVerify writes the message, the
 * record and a Python script into a temporary directory and runs the script with the dkim module,
 * whose DNS lookup always answers with the given record. The script's exit status becomes the
 * verdict.
 */
#include "support/dkim_support.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "support/temp_dir.h"

namespace pw::test {

namespace {

// Exit status 0: verified, 1: not verified, anything else: the verifier failed.
constexpr const char* kScript = R"(
import sys, dkim
message = open(sys.argv[1], 'rb').read()
record = open(sys.argv[2], 'rb').read()
def dnsfunc(name, timeout=5):
    return record
sys.exit(0 if dkim.verify(message, dnsfunc=dnsfunc) else 1)
)";

}  // namespace

std::string newKeyPem(const std::string& type, int bits, const char* cipher) {
  EVP_PKEY* key = nullptr;
  if (type == "RSA") {
    // Only RSA uses bits; EC is always P-256 and other types are generated without parameters. A
    // failed keygen yields an empty string.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  } else if (type == "EC") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, type.c_str());
  }
  if (key == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  // A null or unknown cipher name gives a null enc, so the key is written unencrypted and the
  // passphrase length is passed as 0.
  const EVP_CIPHER* enc = cipher == nullptr ? nullptr : EVP_get_cipherbyname(cipher);
  const std::string passphrase = "secret";
  PEM_write_bio_PrivateKey(bio, key, enc, reinterpret_cast<const unsigned char*>(passphrase.data()),
                           enc == nullptr ? 0 : static_cast<int>(passphrase.size()), nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

DkimVerdict dkimVerify(const std::string& message, const std::string& record, std::string* detail) {
  TempDir dir;
  writeFile(dir / "script.py", kScript);
  writeFile(dir / "message.eml", message);
  writeFile(dir / "record.txt", record);
  const std::string cmd = "/usr/bin/python3 " + (dir / "script.py").string() + " " + (dir / "message.eml").string() +
                          " " + (dir / "record.txt").string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return DkimVerdict::Error;
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int status = ::pclose(p);
  // detail receives the script's stdout and stderr together.
  if (detail != nullptr) *detail = out;
  // A script killed by a signal, like any exit status other than 0 or 1, counts as Error.
  if (!WIFEXITED(status)) return DkimVerdict::Error;
  switch (WEXITSTATUS(status)) {
    case 0: return DkimVerdict::Pass;
    case 1: return DkimVerdict::Fail;
    default: return DkimVerdict::Error;
  }
}

}  // namespace pw::test
