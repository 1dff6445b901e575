/*
 * Loads the process configuration from an INI file, first writing a default file when the path is
 * absent. loadConfig runs the steps in order: it creates the file if needed, parses it with
 * IniFile and reads [server] with readServer. For each listed domain it then reads the users and
 * DKIM settings, and at the end it demands at least one user overall. Errors end the load with a
 * message for the caller. Recoverable oddities, such as negative limits or short passwords, are
 * only logged.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/crypt_format.h"
#include "base/log.h"
#include "base/text.h"
#include "config/duration.h"
#include "config/ini.h"
#include "config/ports.h"

namespace pw::config {

namespace {

// Permissions of the written default file: it holds clear-text passwords, so
// it is readable by its owner only.
constexpr mode_t kConfigFileMode = 0600;
constexpr mode_t kDirMode = 0755;
constexpr std::size_t kMinPasswordBytes = 8;

// Turns an errno value into its message text through the generic error category.
std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Creates `dir` and its missing parents.
Status mkdirAll(const std::filesystem::path& dir) {
  struct stat st {};
  // An existing directory ends the recursion; an existing non-directory fails with ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failf("mkdir {}: {}", dir.string(), errnoText(ENOTDIR));
  }
  const auto parent = dir.parent_path();
  // parent != dir stops the recursion at the root, whose parent is itself.
  if (!parent.empty() && parent != dir) {
    if (auto ok = mkdirAll(parent); !ok) return ok;
  }
  // EEXIST is tolerated, so a directory that another process creates between the stat and this
  // call still counts as success.
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return failf("mkdir {}: {}", dir.string(), errnoText(errno));
  }
  return {};
}

// Writes `text` to a file that must not exist yet; nothing is left behind on failure.
Status writeNewFile(const std::string& path, const std::string& text) {
  // O_EXCL makes the creation fail if the file has appeared in the meantime, so an existing file
  // is never replaced.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kConfigFileMode);
  if (fd < 0) return failf("open {}: {}", path, errnoText(errno));
  std::string_view rest = text;
  int err = 0;
  while (!rest.empty()) {
    // write may accept fewer bytes than asked for; the loop resumes from the rest and retries
    // after EINTR.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The first error wins. fsync runs only after a complete write, and a close failure is kept only
  // when nothing failed before it.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // The partly written file is removed, so the next start finds the path missing and tries again.
  if (err != 0) {
    ::unlink(path.c_str());
    return failf("write {}: {}", path, errnoText(err));
  }
  return {};
}

Status writeDefaultFile(const std::string& path) {
  LOG("配置文件{}不存在，创建默认配置文件", path);
  const auto dir = std::filesystem::path(path).parent_path();
  // A bare file name has an empty or "." parent, which already exists, so no directory is made.
  if (!dir.empty() && dir != ".") {
    if (auto ok = mkdirAll(dir); !ok) return failf("创建配置目录失败: {}", ok.error());
  }
  auto text = defaultConfigText();
  // A failure to compose the text becomes a Status, so one error message covers both cases.
  Status written = text ? writeNewFile(path, *text) : Status(fail(text.error()));
  if (!written) return failf("创建默认配置文件{}失败: {}", path, written.error());
  LOG("成功创建默认配置文件: {}", path);
  return {};
}

Status readServer(const IniFile& file, Server& s) {
  // Every port goes through parseInt. The three plain ports are required; the others fall back to
  // their defaults when parsing fails.
  auto port = [&](const char* key) { return parseInt(file.value("server", key)); };
  auto smtp = port("smtp_port");
  if (!smtp) return failf("配置文件中SMTP端口无效: {}", smtp.error());
  auto pop3 = port("pop3_port");
  if (!pop3) return failf("配置文件中POP3端口无效: {}", pop3.error());
  auto imap = port("imap_port");
  if (!imap) return failf("配置文件中IMAP端口无效: {}", imap.error());
  s.SMTPPort = *smtp;
  s.POP3Port = *pop3;
  s.IMAPPort = *imap;
  s.SMTPSPort = port("smtps_port").value_or(465);
  s.POP3SPort = port("pop3s_port").value_or(995);
  s.IMAPSPort = port("imaps_port").value_or(993);
  s.RelayPort = port("relay_port").value_or(2587);
  s.RelayEnabled = parseBool(file.value("server", "relay_enabled")).value_or(false);
  s.DNSServers = file.value("server", "dns_servers");
  s.MaxConnectionsPerIP =
      parseInt(file.value("server", "max_connections_per_ip")).value_or(kDefaultMaxConnectionsPerIP);
  // A negative limit is replaced by the default with a warning instead of failing the load; 0
  // passes through.
  if (s.MaxConnectionsPerIP < 0) {
    LOG("警告: max_connections_per_ip 不能为负数 ({})，使用默认值 {}", s.MaxConnectionsPerIP,
        kDefaultMaxConnectionsPerIP);
    s.MaxConnectionsPerIP = kDefaultMaxConnectionsPerIP;
  }
  // The queue's timings: a value that is present but malformed stops the
  // start, naming the key, rather than retrying on a schedule nobody chose.
  if (const std::string text = file.value("server", "relay_retry_intervals"); !text.empty()) {
    auto intervals = parseDurationList(text);
    if (!intervals) return failf("配置文件中relay_retry_intervals无效: {}", intervals.error());
    s.RelayRetryIntervals = std::move(*intervals);
  }
  if (const std::string text = file.value("server", "relay_queue_lifetime"); !text.empty()) {
    auto lifetime = parseDuration(text);
    if (!lifetime) return failf("配置文件中relay_queue_lifetime无效: {}", lifetime.error());
    s.RelayQueueLifetime = *lifetime;
  }
  s.LoginBanAfter = parseInt(file.value("server", "login_ban_after")).value_or(kDefaultLoginBanAfter);
  if (s.LoginBanAfter < 0) {
    LOG("警告: login_ban_after 不能为负数 ({})，使用默认值 {}", s.LoginBanAfter, kDefaultLoginBanAfter);
    s.LoginBanAfter = kDefaultLoginBanAfter;
  }
  // Unlike the relay timings, a malformed ban time only warns and leaves the value already held in
  // s.LoginBanTime.
  if (const std::string banTime = file.value("server", "login_ban_time"); !banTime.empty()) {
    if (auto parsed = parseDuration(banTime); parsed) {
      s.LoginBanTime = *parsed;
    } else {
      LOG("警告: login_ban_time 无效: {}，使用默认值 {}", parsed.error(), goDuration(kDefaultLoginBanTime));
    }
  }
  s.AllowInsecureAuth = parseBool(file.value("server", "allow_insecure_auth")).value_or(true);
  s.IMAPTrace = parseBool(file.value("server", "imap_trace")).value_or(true);
  return {};
}

void readUsers(const IniFile& file, const std::string& domain, Config& config) {
  // A domain without its own section gets no Users entry at all.
  if (!file.hasSection(domain)) {
    LOG("警告: 域名 {} 没有对应的配置部分", domain);
    return;
  }
  auto& users = config.Users[domain];
  users.clear();  // a repeated domain starts its table afresh
  const std::string list = file.value(domain, "users");
  if (list.empty()) {
    LOG("警告: 域名 {} 未配置任何用户", domain);
    return;
  }
  // A user name listed twice keeps the later password, since users[name] assigns.
  for (const auto& name : splitTrimmed(list, ',')) {
    std::string password = file.value(domain, name + "_password");
    // Crypt hashes are exempt. The length counts bytes, so a clear-text password of exactly 8
    // bytes passes.
    if (!isCryptHash(password) && password.size() < kMinPasswordBytes) {
      LOG("警告: 用户 {}@{} 的密码长度不足8位，不符合安全规则", name, domain);
    }
    users[name] = std::move(password);
    LOG("已加载用户 {}@{}", name, domain);
  }
  if (users.empty()) LOG("警告: 域名 {} 没有配置任何有效用户", domain);
}

void readDKIM(const IniFile& file, const std::string& domain, Config& config) {
  if (!file.hasSection(domain)) return;
  DomainDKIM dkim{file.value(domain, "dkim_selector"), file.value(domain, "dkim_key_file")};
  // An entry is stored only when at least one of the two keys is set.
  if (dkim.Selector.empty() && dkim.KeyFile.empty()) return;
  config.DKIM[domain] = std::move(dkim);
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st {};
  // errno is read only when stat fails, because of short-circuit evaluation; any error other than
  // ENOENT reports the path as existing.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Result<Config> loadConfig(const std::string& path) {
  LOG("开始加载配置...");
  if (!fileExists(path)) {
    if (auto ok = writeDefaultFile(path); !ok) return fail(std::move(ok).error());
  }
  auto file = IniFile::load(path);
  if (!file) return failf("无法加载配置文件: {}", file.error());

  Config config;
  if (auto ok = readServer(*file, config.Server); !ok) return fail(std::move(ok).error());
  validatePorts(config.Server);
  config.POP3SSLPort = config.Server.POP3SPort;
  config.IMAPSSLPort = config.Server.IMAPSPort;

  if (config.Server.RelayEnabled) {
    config.SMTPRelay.Port = 587;
    config.SMTPRelay.UseTLS = true;
    config.SMTPRelay.AuthMode = "plain";
    LOG("邮件中继服务已启用，将使用各域名的认证信息");
  } else {
    LOG("邮件中继服务未启用");
  }

  const std::string domains = file->value("domains", "domains");
  if (domains.empty()) return fail("配置错误: 未指定任何域名，请在[domains]部分配置domains参数");
  config.Domains = splitTrimmed(domains, ',');
  // A value made only of separators and spaces, such as " , ", passes the first check but yields
  // no domain here.
  if (config.Domains.empty()) return fail("配置错误: 未指定任何有效域名");
  LOG("已配置 {} 个域名: {}", config.Domains.size(), goList(config.Domains));

  for (const auto& domain : config.Domains) {
    readUsers(*file, domain, config);
    readDKIM(*file, domain, config);
  }

  // Users has one entry per distinct domain with a section, so a repeated domain's users count
  // once, while the logged domain count includes repeats.
  std::size_t total = 0;
  for (const auto& [domain, users] : config.Users) total += users.size();
  // Loading fails only when all domains together have no user; a single empty domain was only
  // warned about.
  if (total == 0) return fail("配置错误: 系统未配置任何有效用户");
  LOG("配置加载完成: {}个域名, 共{}个用户", config.Domains.size(), total);
  return config;
}

}  // namespace pw::config
