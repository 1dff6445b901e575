// What DKIM signing costs per relayed message.
//
//   BM_Sign/<alg>/<bytes>  signatureField() over a message of about <bytes>
//                          bytes (a dozen header fields, a text body of
//                          72-byte lines): alg 0 = rsa-sha256 with a 2048-bit
//                          key, 1 = ed25519-sha256. Covers splitting, both
//                          canonicalizations, the body hash and the signature.
// Single-threaded; figures are printed, never asserted.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "dkim/dkim_key.h"
#include "dkim/dkim_signer.h"

namespace {

using namespace pw;

dkim::SigningKey benchKey(bool ed25519) {
  EVP_PKEY* raw = ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                          : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  dkim::PrivateKey key{ed25519 ? dkim::Algorithm::Ed25519Sha256 : dkim::Algorithm::RsaSha256,
                       std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free)};
  return dkim::SigningKey{"example.com", "postwick", key};
}

std::string message(std::size_t bytes) {
  std::string m =
      "Received: from client.example ([192.0.2.7])\r\n\tby mx.example.com with ESMTPSA\r\n\tfor "
      "<bob@elsewhere.example>; Thu, 1 Jan 2026 00:00:00 +0000\r\n"
      "From: Alice Example <alice@example.com>\r\n"
      "To: Bob <bob@elsewhere.example>\r\n"
      "Cc: Carol <carol@elsewhere.example>\r\n"
      "Subject: The quarterly figures, as promised\r\n"
      "Date: Thu, 1 Jan 2026 00:00:00 +0000\r\n"
      "Message-ID: <20260101000000.12345@example.com>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n"
      "User-Agent: Bench/1.0\r\n"
      "\r\n";
  const std::string line = std::string(70, 'x').replace(10, 3, "  \t") + "\r\n";
  while (m.size() < bytes) m += line;
  return m;
}

void BM_Sign(benchmark::State& state) {
  const dkim::SigningKey key = benchKey(state.range(0) == 1);
  const std::string msg = message(static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto field = dkim::signatureField(msg, key, 1767225600);
    if (!field) state.SkipWithError(field.error().text().c_str());
    benchmark::DoNotOptimize(field);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(msg.size()));
  state.SetLabel(std::string(dkim::algorithmName(key.key.algorithm)));
}
BENCHMARK(BM_Sign)
    ->ArgsProduct({{0, 1}, {4 << 10, 20 << 10, 1 << 20}})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
