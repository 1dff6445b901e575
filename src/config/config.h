// The configuration record of the process and its loading from config.ini.
//
// loadConfig() builds a fresh Config from a file and hands it to the caller;
// nothing here keeps any state between calls. The record is plain data: the
// start-up code applies its command-line overrides to its own copy, then
// hands each service the values it needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace pw::config {

inline constexpr int64_t kDefaultMaxConnectionsPerIP = 50;
inline constexpr int64_t kDefaultLoginBanAfter = 10;
inline constexpr std::chrono::seconds kDefaultLoginBanTime = std::chrono::minutes(15);
// The outbound queue's defaults: when a deferred recipient is tried again
// (the last interval repeats) and how long a message may wait in all.
inline constexpr const char* kDefaultRelayRetryIntervals = "1m, 5m, 15m, 30m, 1h";
inline constexpr const char* kDefaultRelayQueueLifetime = "5d";

// Listener ports, the relay switch, the connection limit and the login rules:
// section [server].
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
  // max_connections_per_ip, default 50: connections one client address (an
  // IPv6 one with the rest of its /64) may hold at once on each service; 0:
  // no limit.
  int64_t MaxConnectionsPerIP = kDefaultMaxConnectionsPerIP;
  // login_ban_after, default 10: failed logins from one client address (an
  // IPv6 one with its /64) within 15 minutes after which every login from it
  // is refused for login_ban_time; 0: no bans (failures are still slowed).
  int64_t LoginBanAfter = kDefaultLoginBanAfter;
  // login_ban_time, default 15m: a duration such as "90s", "15m", "1h30m".
  std::chrono::seconds LoginBanTime = kDefaultLoginBanTime;
  // allow_insecure_auth, default true: logins (SMTP AUTH, POP3 USER/PASS,
  // IMAP LOGIN/AUTHENTICATE) on connections without TLS; when false they are
  // refused until the connection is TLS.
  bool AllowInsecureAuth = true;
  // imap_trace, default true: the plain IMAP listener copies its dialogue to
  // standard output.
  bool IMAPTrace = true;
  // relay_retry_intervals, default kDefaultRelayRetryIntervals: the waits
  // before the 2nd, 3rd, ... attempt at a deferred recipient, the last one
  // repeating. A malformed value fails loading.
  std::vector<std::chrono::seconds> RelayRetryIntervals = {std::chrono::minutes(1), std::chrono::minutes(5),
                                                           std::chrono::minutes(15), std::chrono::minutes(30),
                                                           std::chrono::hours(1)};
  // relay_queue_lifetime, default kDefaultRelayQueueLifetime: a recipient
  // still deferred this long after the message was queued is given up and
  // bounced. A malformed value fails loading.
  std::chrono::seconds RelayQueueLifetime = std::chrono::hours(24 * 5);
};

// Settings of an upstream relay server. Never read from the file; filled with
// fixed values when relaying is on. Nothing reads it.
struct SMTPRelay {
  bool Enabled = false;  // enabled
  std::string Server;    // server
  int64_t Port = 0;      // port
  std::string Username;  // username
  std::string Password;  // password
  bool UseTLS = false;   // use_tls
  std::string AuthMode;  // auth_mode
};

// DKIM signing of one domain's outgoing mail: dkim_selector and dkim_key_file
// of the domain's section, as written (the start-up code loads the key and
// warns when one of the two is missing).
struct DomainDKIM {
  std::string Selector;  // dkim_selector
  std::string KeyFile;   // dkim_key_file, a PEM private key
};

struct Config {
  config::Server Server;
  config::SMTPRelay SMTPRelay;
  // The served mail domains in file order (repeats kept), plus one that the
  // command line may append.
  std::vector<std::string> Domains;
  // domain -> (user name -> password: clear text or a crypt(3) hash).
  // Exact, case-sensitive keys.
  // A listed domain without its own section has no entry.
  std::map<std::string, std::map<std::string, std::string>> Users;
  // domain -> its DKIM settings, for the listed domains whose section sets
  // dkim_selector or dkim_key_file.
  std::map<std::string, DomainDKIM> DKIM;
  int64_t POP3SSLPort = 0;  // copy of Server.POP3SPort
  int64_t IMAPSSLPort = 0;  // copy of Server.IMAPSPort
};

// The path -config defaults to, relative to the working directory.
inline constexpr const char* kDefaultConfigPath = "config.ini";

// Reads the file at `path` (relative to the working directory unless
// absolute) into a new Config, writing the default file first when the path
// does not exist. Logs its progress and warnings. An error carries the text
// to show after "加载配置失败: ". An existing file is never overwritten.
// Thread-safe, but two calls that both find the same path missing race to
// write it (one of them fails).
Result<Config> loadConfig(const std::string& path);

// True unless querying the path's status fails with "does not exist"; any
// other failure (for example a denied access) counts as existing.
bool fileExists(const std::string& path);

// The text of the default configuration file, with three fresh sample
// passwords from the system's CSPRNG (20 letters and digits each).
Result<std::string> defaultConfigText();

}  // namespace pw::config
