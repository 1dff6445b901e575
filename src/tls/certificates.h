// The server's certificates: loading at start-up, and the choice of
// certificate per handshake for the SMTP listener with implicit TLS.
//
// loadCertificates() builds a CertificateSet on the start-up thread, before
// any listener starts; the listeners then share it read-only (no lock).
// Self-signed certificates are never made: without a loadable certificate the
// server runs without TLS.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tls/cipher_suites.h"
#include "tls/context.h"
#include "tls/keypair.h"

namespace pw::tls {

// The loaded certificates, as server configurations. Immutable once built;
// shared by every listener that uses it.
struct CertificateSet {
  // domain -> its configuration. A domain whose own certificate loaded has a
  // configuration of its own (newServerConfig); every other domain of the
  // list maps to `defaultConfig` itself (the same object).
  std::map<std::string, ServerConfigPtr> perDomain;
  // Built from the first certificate stored (else the generic one).
  ServerConfigPtr defaultConfig;
};

using CertificateSetPtr = std::shared_ptr<const CertificateSet>;

// Loads one certificate per domain of `domains` (the domain section's
// cert_file/key_file in the configuration file at `configPath`, else
// certs/<domain>.pem and .key; a combined file as fallback), skips expired
// ones and warns about those expiring within 30 days; with none loaded,
// tries certs/cert.pem and certs/key.pem. Builds one configuration per domain
// whose certificate loaded and a default one from the first certificate
// stored; domains without their own get the default configuration object
// itself. The file is read afresh for each domain. Logs every step.
// Error (TLS off): "SSL证书加载失败: 未找到有效的证书，根据项目规则，禁止使用自签名证书".
Result<CertificateSet> loadCertificates(const std::vector<std::string>& domains, const std::string& configPath);

// The certificate callback of the SMTP listener with implicit TLS: the
// certificate of the exactly (case-sensitively) named domain of `certs`, else
// the default; error "未找到有效证书" when there is none. Logs the requested
// name. Thread-safe (reads `certs` only).
Result<CertificatePtr> getCertificateByServerName(const CertificateSet& certs, const ClientHello& hello);

// The configuration of the SMTP listeners (implicit TLS and STARTTLS): the
// server policy (context.h) with the certificate chosen per handshake by
// getCertificateByServerName over `certs`, which the configuration keeps
// alive. A null `certs` counts as an empty set.
Result<ServerConfigPtr> newSNIServerConfig(CertificateSetPtr certs);

}  // namespace pw::tls
