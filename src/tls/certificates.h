// The server's certificates: loading at start-up, and the choice of
// certificate per handshake for the SMTP listener with implicit TLS.
//
// loadCertificates() fills config.TLSConfigs and config.DefaultTLS once, on
// the start-up thread, before any listener starts; afterwards they are only
// read (no lock). Self-signed certificates are never made: without a
// loadable certificate the server runs without TLS.
#pragma once

#include "base/error.h"
#include "tls/cipher_suites.h"
#include "tls/context.h"
#include "tls/keypair.h"

namespace pw::tls {

// Loads one certificate per domain of config.Domains (the domain section's
// cert_file/key_file, else certs/<domain>.pem and .key; a combined file as
// fallback), skips expired ones and warns about those expiring within 30
// days; with none loaded, tries certs/cert.pem and certs/key.pem. Builds one
// configuration per domain whose certificate loaded (newServerConfig) and a
// default one from the first certificate stored; domains without their own
// get the default configuration object itself. Logs every step.
// Error (TLS off): "SSL证书加载失败: 未找到有效的证书，根据项目规则，禁止使用自签名证书",
// with config.TLSConfigs empty and config.DefaultTLS null.
Status loadCertificates();

// The certificate callback of the SMTP listener with implicit TLS: the
// configuration of the exactly (case-sensitively) named domain, else the
// default; error "未找到有效证书" when there is none. Logs the requested name.
// Thread-safe (reads config only).
Result<CertificatePtr> getCertificateByServerName(const ClientHello& hello);

// The configuration of the SMTP listener with implicit TLS: minimum TLS 1.2,
// library default cipher suites, certificate chosen per handshake by
// getCertificateByServerName.
Result<ServerConfigPtr> newSNIServerConfig();

}  // namespace pw::tls
