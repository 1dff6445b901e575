/*
 * Turns the configured DKIM settings into a key set for signing, and generates new keys: it
 * validates the names, refuses an existing file, makes the folder, generates an RSA key, writes it
 * owner-only, syncs its directory, then derives the DNS TXT record text from the same PEM.
 */
#include "app/dkim_setup.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "dkim/dkim_key.h"

namespace pw::app {

namespace {

constexpr const char* kKeyDir = "certs";
constexpr mode_t kKeyFileMode = 0600;  // a private key: its owner only

}  // namespace

std::shared_ptr<const dkim::KeySet> loadDkimKeys(const config::Config& cfg) {
  auto keys = std::make_shared<dkim::KeySet>();
  for (const auto& [domain, settings] : cfg.DKIM) {
    if (settings.Selector.empty() || settings.KeyFile.empty()) {
      LOG("警告: 域名 {} 的DKIM配置不完整 (需要 dkim_selector 和 dkim_key_file)，该域名的邮件将不签名", domain);
      continue;
    }
    auto key = dkim::loadSigningKey(domain, settings.Selector, settings.KeyFile);
    if (!key) {
      LOG("警告: 域名 {} 的DKIM密钥无法加载: {}，该域名的邮件将不签名", domain, key.error());
      continue;
    }
    LOG("域名 {} 已启用DKIM签名: 选择器={}, 算法={}, 密钥文件={}", domain, settings.Selector,
        dkim::algorithmName(key->key.algorithm), settings.KeyFile);
    keys->add(std::move(*key));
  }
  return keys;
}

// The path is relative, so it resolves against the process's working directory.
std::string dkimKeyPath(const std::string& domain) { return fmt::format("{}/{}.dkim.key", kKeyDir, domain); }

Result<std::string> dkimKeygen(const std::string& domain, const std::string& selector) {
  if (!dkim::isDnsName(domain)) return failf("无效的域名: {}", domain);
  if (!dkim::isDnsName(selector)) return failf("无效的DKIM选择器: {}", selector);
  const std::string path = dkimKeyPath(domain);
  // Checked before generation, so an existing file is reported without the cost of making a key.
  if (fs::fileExists(path)) return failf("密钥文件 {} 已存在，不会覆盖", path);
  if (auto made = fs::mkdirs(kKeyDir); !made) return failf("无法创建目录 {}: {}", kKeyDir, made.error());
  auto pem = dkim::generateRsaKeyPem();
  if (!pem) return failf("生成DKIM密钥失败: {}", pem.error());
  // Created exclusively: a file that appeared since the check above is kept.
  if (auto written = fs::writeNewFile(path, *pem, kKeyFileMode); !written) {
    return failf("无法写入密钥文件 {}: {}", path, written.error());
  }
  // Syncing the directory makes the new file's entry durable as well as its contents; a failure
  // here is reported as a write failure.
  if (auto synced = fs::syncDirOf(path); !synced) return failf("无法写入密钥文件 {}: {}", path, synced.error());
  // The record comes from parsing the PEM just written, so the published public key matches the
  // file on disk.
  auto key = dkim::parsePrivateKey(*pem);
  if (!key) return failf("生成DKIM密钥失败: {}", key.error());
  auto record = dkim::publicKeyRecord(*key);
  if (!record) return failf("生成DKIM密钥失败: {}", record.error());
  // Selector and domain appear twice: as the record's name in the sentence, and as the owner name
  // of the zone-file line, which ends in a dot.
  return fmt::format(
      "已生成DKIM密钥 (RSA {}位): {}\n"
      "\n"
      "在 config.ini 的 [{}] 部分加入:\n"
      "dkim_selector = {}\n"
      "dkim_key_file = {}\n"
      "\n"
      "在DNS中发布以下TXT记录 (名称 {}._domainkey.{}):\n"
      "{}._domainkey.{}. IN TXT {}\n",
      dkim::kGeneratedRsaBits, path, domain, selector, path, selector, domain, selector, domain,
      dkim::txtStrings(*record));
}

}  // namespace pw::app
