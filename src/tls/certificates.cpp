/*
 * Loads the server's TLS certificates at start-up and picks one per handshake by the client's
 * requested name. loadCertificates walks the domain list and, for each domain, calls
 * loadDomainCertificate, which resolves file paths from the configuration file, loads the key pair
 * and checks its expiry. Each certificate that loads becomes its own server configuration. The
 * first one stored, or else the generic certificates in the certs directory, becomes the default.
 * getCertificateByServerName then reads the finished set during handshakes, and newSNIServerConfig
 * wires it in as the selector of one shared configuration.
 */
#include "tls/certificates.h"

#include <chrono>
#include <ctime>

#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "config/ini.h"

namespace pw::tls {
namespace {

constexpr const char* kCertDir = "certs";
constexpr const char* kGenericCertFile = "certs/cert.pem";
constexpr const char* kGenericKeyFile = "certs/key.pem";
constexpr int kExpiryWarningDays = 30;

// For example, domain "mail.example.com" with ".pem" gives "certs/mail.example.com.pem", relative
// to the working directory.
std::string defaultPath(const std::string& domain, const char* ext) {
  return std::string(kCertDir) + "/" + domain + ext;
}

// A not-after time as a plain value, in UTC as certificates state it.
std::string formatNotAfter(int64_t sec) { return formatPlain(Time::withOffset(sec, 0, 0, "UTC")); }

// `now` plus `days` calendar days in the local zone (seconds since the epoch).
int64_t addCalendarDays(std::time_t now, int days) {
  std::tm t{};
  ::localtime_r(&now, &t);
  // mktime normalises an out-of-range day, so 20 January plus 30 becomes 19 February. Setting
  // tm_isdst to -1 lets mktime work out daylight saving for the new date rather than reusing
  // today's flag.
  t.tm_mday += days;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

// Logs the expiry state of a freshly loaded certificate; false when expired.
bool checkExpiry(const Certificate& cert, const std::string& certPath) {
  auto notAfter = cert.notAfter();
  if (!notAfter) return true;  // unreadable validity: no check
  const auto now = std::chrono::system_clock::now();
  const auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(*notAfter));
  // Expiry is compared as instants, while the warning window below uses calendar days in the local
  // zone.
  if (now > expiry) {
    LOG("警告: 证书 {} 已过期! 过期时间: {}", certPath, formatNotAfter(*notAfter));
    return false;
  }
  const std::time_t nowSec = std::chrono::system_clock::to_time_t(now);
  if (addCalendarDays(nowSec, kExpiryWarningDays) > *notAfter) {
    // The day count truncates: an expiry 50 hours away is logged as 2 days.
    auto hours = std::chrono::duration_cast<std::chrono::hours>(expiry - now).count();
    LOG("警告: 证书 {} 将在 {} 天后过期! 过期时间: {}", certPath, hours / 24, formatNotAfter(*notAfter));
  }
  return true;
}

// The certificate of one domain, or null (every reason logged).
CertificatePtr loadDomainCertificate(const std::string& domain, const std::string& configPath) {
  // The configuration file is parsed again on every call, once per domain.
  auto ini = config::IniFile::load(configPath);
  if (!ini) {
    LOG("无法加载配置文件{}: {}", configPath, ini.error());
    return nullptr;
  }
  std::string certPath = ini->value(domain, "cert_file");
  if (!certPath.empty()) {
    LOG("域名 {} 使用配置的证书文件: {}", domain, certPath);
  } else {
    certPath = defaultPath(domain, ".pem");
    LOG("域名 {} 未指定证书文件，使用默认路径: {}", domain, certPath);
  }
  std::string keyPath = ini->value(domain, "key_file");
  if (!keyPath.empty()) {
    LOG("域名 {} 使用配置的密钥文件: {}", domain, keyPath);
  } else {
    keyPath = defaultPath(domain, ".key");
    LOG("域名 {} 未指定密钥文件，使用默认路径: {}", domain, keyPath);
  }
  if (!fs::fileExists(certPath)) {
    LOG("证书文件不存在: {}", certPath);
    return nullptr;
  }
  if (!fs::fileExists(keyPath)) {
    LOG("密钥文件不存在: {}", keyPath);
    return nullptr;
  }

  LOG("证书和密钥文件均存在，尝试加载...");
  auto pair = loadX509KeyPair(certPath, keyPath);
  if (pair) {
    LOG("成功加载证书和密钥: {}, {}", certPath, keyPath);
    // An expired certificate rejects the domain outright; it does not fall through to the
    // combined-file attempt.
    if (!checkExpiry(**pair, certPath)) return nullptr;
    return *pair;
  }
  LOG("无法加载证书密钥对 {} 和 {}: {}", certPath, keyPath, pair.error());
  // A combined file: chain and key both in the certificate file.
  LOG("尝试从单一PEM文件中读取: {}", certPath);
  auto pem = readPemFile(certPath);
  if (!pem) {
    LOG("读取PEM文件失败: {}", pem.error());
    return nullptr;
  }
  // The same PEM text is passed as both the chain and the key, so the single file must hold both
  // blocks.
  auto combined = x509KeyPair(*pem, *pem);
  if (!combined) {
    LOG("从PEM数据创建X509密钥对失败: {}", combined.error());
    return nullptr;
  }
  LOG("成功从单一PEM文件加载证书和密钥");
  return *combined;
}

CertificatePtr loadGenericCertificate() {
  LOG("没有域名成功加载证书，尝试加载通用证书...");
  LOG("检查通用证书文件: {}, {}", kGenericCertFile, kGenericKeyFile);
  // Both files must exist; finding only one counts as having no generic certificate.
  if (!fs::fileExists(kGenericCertFile) || !fs::fileExists(kGenericKeyFile)) {
    LOG("通用证书文件不存在");
    return nullptr;
  }
  LOG("找到通用证书文件，尝试加载...");
  auto pair = loadX509KeyPair(kGenericCertFile, kGenericKeyFile);
  if (!pair) {
    LOG("加载通用证书失败: {}", pair.error());
    return nullptr;
  }
  LOG("成功加载通用证书");
  return *pair;
}

}  // namespace

Result<CertificateSet> loadCertificates(const std::vector<std::string>& domains, const std::string& configPath) {
  LOG("初始化TLS配置映射...");
  CertificateSet set;
  CertificatePtr defaultCert;  // set together with "a certificate was stored"

  LOG("尝试为 {} 个域名加载证书...", domains.size());
  for (const auto& domain : domains) {
    LOG("处理域名 {} 的证书", domain);
    CertificatePtr cert = loadDomainCertificate(domain, configPath);
    // A domain that failed is skipped here; the loop after the default is built gives it the
    // default configuration.
    if (!cert) continue;
    auto built = newServerConfig(cert);
    if (!built) {
      LOG("为域名 {} 创建TLS配置失败: {}", domain, built.error());
      continue;
    }
    // If a domain appears twice in the list, its certificate is loaded twice and the later
    // configuration replaces the earlier one.
    set.perDomain[domain] = std::move(*built);
    LOG("为域名 {} 创建并保存了TLS配置", domain);
    // The default is the first domain in list order whose configuration was actually stored, not
    // merely the first whose certificate loaded.
    if (!defaultCert) {
      defaultCert = cert;
      LOG("设置域名 {} 的证书为默认证书", domain);
    }
  }

  if (!defaultCert) {
    defaultCert = loadGenericCertificate();
    if (!defaultCert) {
      LOG("所有证书加载尝试均失败，SSL将被禁用");
      return fail("SSL证书加载失败: 未找到有效的证书，根据项目规则，禁止使用自签名证书");
    }
  }

  LOG("成功加载至少一个证书，设置默认TLS配置");
  // This builds a separate context even when the default certificate already has a per-domain
  // configuration, so that domain's entry and defaultConfig are different objects.
  auto defaultTLS = newServerConfig(defaultCert);
  if (!defaultTLS) return fail(defaultTLS.error().wrap("SSL证书加载失败: "));
  set.defaultConfig = std::move(*defaultTLS);
  for (const auto& domain : domains) {
    if (set.perDomain.count(domain) != 0) continue;
    LOG("为域名 {} 设置默认TLS配置", domain);
    // The shared pointer is copied, so every such domain points at the very same defaultConfig
    // object.
    set.perDomain[domain] = set.defaultConfig;
  }
  return set;
}

Result<CertificatePtr> getCertificateByServerName(const CertificateSet& certs, const ClientHello& hello) {
  LOG("SSL握手: 客户端请求服务器名称 {}", hello.serverName);
  // An empty name (no SNI) skips the lookup and goes straight to the default.
  if (!hello.serverName.empty()) {
    auto it = certs.perDomain.find(hello.serverName);
    if (it != certs.perDomain.end()) {
      LOG("找到 {} 的证书配置", hello.serverName);
      // A matching entry with a null configuration or certificate falls back to the default rather
      // than failing.
      if (it->second && it->second->certificate()) return it->second->certificate();
    }
    LOG("未找到 {} 的证书，使用默认证书", hello.serverName);
  }
  if (certs.defaultConfig && certs.defaultConfig->certificate()) return certs.defaultConfig->certificate();
  return fail("未找到有效证书", ErrorKind::Tls);
}

Result<ServerConfigPtr> newSNIServerConfig(CertificateSetPtr certs) {
  // The lambda captures the shared pointer, which keeps the set alive for as long as the
  // configuration holds the selector.
  if (!certs) certs = std::make_shared<const CertificateSet>();
  return newSelectingServerConfig(
      [certs](const ClientHello& hello) { return getCertificateByServerName(*certs, hello); });
}

}  // namespace pw::tls
