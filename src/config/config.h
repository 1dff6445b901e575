// The configuration record of the process and its loading from config.ini.
//
// `config` is filled once by loadConfig() (then by the command-line overrides
// and the certificate loader) on the start-up thread, before any service
// thread exists; afterwards every thread reads it without locks and nothing
// writes it again. loadConfig() is therefore not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace pw::tls {
class ServerConfig;
}

namespace pw::config {

// Listener ports and the relay switch: section [server].
struct Server {
  int64_t SMTPPort = 0;       // smtp_port, required
  int64_t SMTPSPort = 0;      // smtps_port, default 465
  int64_t POP3Port = 0;       // pop3_port, required
  int64_t POP3SPort = 0;      // pop3s_port, default 995
  int64_t IMAPPort = 0;       // imap_port, required
  int64_t IMAPSPort = 0;      // imaps_port, default 993
  int64_t RelayPort = 0;      // relay_port, default 2587
  bool RelayEnabled = false;  // relay_enabled, default false
  // dns_servers, optional: comma-separated "host:port" resolvers for the
  // outbound relay's look-ups; empty means the system's resolvers.
  std::string DNSServers;
};

// Settings of an upstream relay server. Never read from the file; filled with
// fixed values when relaying is on. Nothing reads it.
struct SMTPRelay {
  bool Enabled = false;     // enabled
  std::string Server;       // server
  int64_t Port = 0;         // port
  std::string Username;     // username
  std::string Password;     // password
  bool UseTLS = false;      // use_tls
  std::string AuthMode;     // auth_mode
};

using TLSConfigPtr = std::shared_ptr<const tls::ServerConfig>;

struct Config {
  config::Server Server;
  config::SMTPRelay SMTPRelay;
  // The served mail domains in file order (repeats kept), plus one that the
  // command line may append.
  std::vector<std::string> Domains;
  // domain -> (user name -> clear-text password). Exact, case-sensitive keys.
  // A listed domain without its own section has no entry.
  std::map<std::string, std::map<std::string, std::string>> Users;
  // Filled by the certificate loader: per domain, and the default (null when
  // no certificate could be loaded).
  std::map<std::string, TLSConfigPtr> TLSConfigs;
  TLSConfigPtr DefaultTLS;
  int64_t POP3SSLPort = 0;  // copy of Server.POP3SPort
  int64_t IMAPSSLPort = 0;  // copy of Server.IMAPSPort
};

// The one configuration record of the process.
extern Config config;
// Path of the configuration file, relative to the working directory unless
// absolute; set from -config before loadConfig() runs.
extern std::string configPath;
// Set from -verbose.
extern bool verboseLog;

inline constexpr const char* kDefaultConfigPath = "config.ini";

// Reads configPath into `config`, writing the default file first when the
// path does not exist. Logs its progress and warnings. An error carries the
// text to show after "加载配置失败: "; `config` may then be partly filled.
// An existing file is never overwritten.
Status loadConfig();

// True unless querying the path's status fails with "does not exist"; any
// other failure (for example a denied access) counts as existing.
bool fileExists(const std::string& path);

// The text of the default configuration file, with three fresh sample
// passwords from the system's CSPRNG (20 letters and digits each).
Result<std::string> defaultConfigText();

}  // namespace pw::config
