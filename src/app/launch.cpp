#include "app/launch.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/connection_limits.h"
#include "app/dkim_setup.h"
#include "app/imap_launch.h"
#include "app/probe.h"
#include "auth/login_throttle.h"
#include "auth/user_table.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "net/socket.h"
#include "pop3/pop3_server.h"
#include "smtp/client/outbound_queue.h"
#include "smtp/delivery/intake.h"
#include "smtp/delivery/smtp_backend.h"
#include "smtp/server/smtp_server.h"
#include "tls/certificates.h"

namespace pw::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kSmtpTimeout = std::chrono::seconds(60);
constexpr int64_t kSmtpMaxBytes = 1 << 20;    // SMTP and SMTPS
constexpr int64_t kRelayMaxBytes = 10 << 20;  // relay listener
constexpr int kSmtpMaxRecipients = 50;
constexpr int kRelayMaxRecipients = 100;
constexpr auto kSmtpReportWindow = std::chrono::seconds(2);

// The hand-off of the SMTP task's one report to the start-up task. A report
// made after the start-up task stopped waiting is dropped.
class StartupChannel {
 public:
  void report(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    if (closed_ || reported_) return;
    reported_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  // Waits up to `window`; false when no report came. Closes the channel.
  bool await(std::chrono::milliseconds window, std::optional<Error>& err) {
    std::unique_lock lock(mu_);
    bool got = cv_.wait_for(lock, window, [&] { return reported_; });
    closed_ = true;
    if (got) err = err_;
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reported_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
};

// `tls`: the listener's TLS configuration (implicit TLS on SMTPS, STARTTLS
// on the plain listeners); null without certificates.
smtp::Settings smtpSettings(const std::string& addr, int64_t maxBytes, int maxRecipients, bool allowInsecureAuth,
                            std::shared_ptr<net::ConnectionLimiter> limiter, tls::ServerConfigPtr tls) {
  smtp::Settings s;
  s.addr = addr;
  s.domain = "localhost";
  s.readTimeout = kSmtpTimeout;
  s.writeTimeout = kSmtpTimeout;
  s.maxMessageBytes = maxBytes;
  s.maxRecipients = maxRecipients;
  s.allowInsecureAuth = allowInsecureAuth;
  s.limiter = std::move(limiter);
  s.tls = std::move(tls);
  return s;
}

std::string portAddr(int64_t port) { return ":" + std::to_string(port); }

// The configuration of every SMTP listener: the certificate chosen per
// handshake by the name the client asks for; null without certificates.
tls::ServerConfigPtr smtpTLSConfig(const tls::CertificateSetPtr& certs) {
  if (!certs) return nullptr;
  auto cfg = tls::newSNIServerConfig(certs);
  if (!cfg) {
    LOG("SMTPS服务器错误: {}", cfg.error());
    return nullptr;
  }
  return *cfg;
}

// Loads the certificates and logs the outcome; null when TLS is off.
tls::CertificateSetPtr loadTLS(const config::Config& cfg, const std::string& configPath) {
  LOG("加载SSL/TLS证书...");
  tls::CertificateSetPtr certs;
  if (auto loaded = tls::loadCertificates(cfg.Domains, configPath); !loaded) {
    LOG("SSL加载失败: {}, 所有SSL端口服务启动将被跳过", loaded.error());
  } else {
    LOG("SSL加载成功");
    certs = std::make_shared<const tls::CertificateSet>(std::move(*loaded));
  }
  LOG("SSL状态: {}", certs != nullptr);
  return certs;
}

smtp::DeliverySettings deliverySettings(const config::Config& cfg, std::shared_ptr<const auth::UserTable> users,
                                        std::shared_ptr<auth::LoginThrottle> throttle) {
  smtp::DeliverySettings s;
  s.users = std::move(users);
  s.throttle = std::move(throttle);
  s.relayEnabled = cfg.Server.RelayEnabled;
  s.relay.dns.servers = std::string(trimSpace(cfg.Server.DNSServers));
  s.dkim = loadDkimKeys(cfg);
  return s;
}

// The outbound queue over maildata/queue, read again (what was waiting at the
// last stop is scheduled) and started; bounces go into the senders' local
// mailboxes. Null when the folder cannot be read: external recipients then
// get 451 at DATA, and nothing is lost.
std::shared_ptr<smtp::OutboundQueue> startQueue(const config::Config& cfg, const smtp::DeliverySettings& delivery,
                                                store::Registry& registry) {
  smtp::QueueSettings qs;
  qs.dir = registry.dataDir() + "/queue";
  qs.retryIntervals = cfg.Server.RelayRetryIntervals;
  qs.lifetime = cfg.Server.RelayQueueLifetime;
  qs.relay = delivery.relay;
  auto users = delivery.users;
  auto queue = std::make_shared<smtp::OutboundQueue>(
      std::move(qs), [&registry, users](const std::string& sender, std::string_view message) {
        return smtp::deliverBounce(registry, *users, sender, message);
      });
  if (auto opened = queue->open(); !opened) {
    LOG("[SMTP中继] 错误: 无法打开发送队列: {}，外部收件人的邮件将被暂时拒绝", opened.error());
    return nullptr;
  }
  queue->start();
  return queue;
}

// POP3 (it adds POP3 with implicit TLS itself).
void startPOP3(const std::string& pop3Addr, const pop3::POP3Settings& settings) {
  LOG("初始化POP3服务器: 监听地址={}", pop3Addr);
  auto pop3Server = pop3::NewPOP3Server(pop3Addr, settings);
  net::spawn("pop3", [pop3Server] {
    if (auto r = pop3Server->ListenAndServe(); !r) LOG("POP3服务器错误: {}", r.error());
  });
}

// The server of the plain SMTP listener, built (and logged) before the SMTPS
// one; startSMTP serves it.
smtp::Server& buildSMTPServer(smtp::Backend& backend, const std::string& smtpAddr,
                              const std::vector<std::string>& domains, bool allowInsecureAuth,
                              std::shared_ptr<net::ConnectionLimiter> limiter, tls::ServerConfigPtr tls) {
  LOG("初始化SMTP服务器: 监听地址={}, 域名={}", smtpAddr, goList(domains));
  static smtp::Server smtpServer(backend, smtpSettings(smtpAddr, kSmtpMaxBytes, kSmtpMaxRecipients, allowInsecureAuth,
                                                       std::move(limiter), std::move(tls)));
  LOG("SMTP服务器配置完成: 地址={}, 最大消息大小={}字节, 超时={}", smtpAddr, kSmtpMaxBytes, goDuration(kSmtpTimeout));
  return smtpServer;
}

// SMTP with implicit TLS on `tls`.
void startSMTPS(smtp::Backend& backend, int64_t port, tls::ServerConfigPtr tls,
                std::shared_ptr<net::ConnectionLimiter> limiter) {
  std::string smtpTLSAddr = portAddr(port);
  LOG("启动SMTP TLS服务器在端口 {}", port);
  // Every connection is TLS from the start: logins are always allowed.
  static smtp::Server smtpTLSServer(
      backend, smtpSettings(smtpTLSAddr, kSmtpMaxBytes, kSmtpMaxRecipients, true, std::move(limiter), std::move(tls)));
  LOG("SMTP TLS服务器配置完成: 地址={}, 最大消息大小={}字节, 超时={}", smtpTLSAddr, kSmtpMaxBytes,
      goDuration(kSmtpTimeout));
  LOG("启动SMTPS服务器 (端口{})", port);
  net::spawn("smtps", [] {
    if (auto r = smtp::listenAndServeTLSTCP4(smtpTLSServer); !r) LOG("SMTPS服务器错误: {}", r.error());
  });
}

// Serves `server` on a thread of its own after a trial bind of its port; the
// returned channel carries that thread's one report: the bind failed, serving
// failed, or serving ended.
std::shared_ptr<StartupChannel> startSMTP(const smtp::Server& server, const std::string& smtpAddr, int64_t smtpPort) {
  LOG("正在启动SMTP服务器，地址: {}", smtpAddr);
  auto smtpStartupChan = std::make_shared<StartupChannel>();
  net::spawn("smtp", [smtpStartupChan, &server, smtpAddr, smtpPort] {
    LOG("SMTP服务器准备监听端口 {}", smtpPort);
    {
      auto testLn = net::listenTCP4(smtpAddr);
      if (!testLn) {
        LOG("严重警告: SMTP端口 {} 不可用: {}", smtpPort, testLn.error());
        smtpStartupChan->report(Error(fmt::format("无法绑定到SMTP端口 {}: {}", smtpPort, testLn.error())));
        return;
      }
      (*testLn)->close();
    }
    auto served = smtp::listenAndServeTCP4(server);
    if (!served) {
      LOG("SMTP服务器启动失败: {}", served.error());
      smtpStartupChan->report(served.error());
    } else {
      smtpStartupChan->report(std::nullopt);
    }
  });
  return smtpStartupChan;
}

// The relay listener: plain SMTP with larger limits, when relaying is on.
void startRelayListener(smtp::Backend& backend, const config::Server& server,
                        std::shared_ptr<net::ConnectionLimiter> limiter, tls::ServerConfigPtr tls) {
  if (!server.RelayEnabled || server.RelayPort <= 0) {
    LOG("邮件中继服务未启用或中继端口未配置，跳过启动中继服务器");
    return;
  }
  std::string relayAddr = portAddr(server.RelayPort);
  LOG("邮件中继服务已启用，准备在端口 {} 启动中继服务器", server.RelayPort);
  if (auto free = checkPort(relayAddr); !free) {
    LOG("警告: 邮件中继端口 {} 不可用: {}", server.RelayPort, free.error());
    return;
  }
  static smtp::Server relayServer(backend, smtpSettings(relayAddr, kRelayMaxBytes, kRelayMaxRecipients,
                                                        server.AllowInsecureAuth, std::move(limiter), std::move(tls)));
  net::spawn("relay", [relayAddr] {
    LOG("正在启动邮件中继服务器，地址: {}", relayAddr);
    if (auto r = smtp::listenAndServeTCP4(relayServer); !r) LOG("邮件中继服务器错误: {}", r.error());
  });
  LOG("邮件中继服务器已启动，地址: {}", relayAddr);
}

void probePOP3(const std::string& pop3Addr) {
  if (auto r = checkServer(pop3Addr); !r) {
    LOG("警告: POP3服务器没有响应: {}", r.error());
  } else {
    LOG("POP3服务器已启动并接受连接");
  }
}

// The SMTP task's report when it comes within the window, else a probe of
// the listener (and of the loopback address when that fails).
void probeSMTP(StartupChannel& smtpStartupChan, const std::string& smtpAddr, int64_t smtpPort) {
  std::optional<Error> smtpErr;
  if (smtpStartupChan.await(kSmtpReportWindow, smtpErr)) {
    if (smtpErr) {
      LOG("SMTP服务器启动失败: {}", *smtpErr);
    } else {
      LOG("SMTP服务器已成功启动");
    }
  } else if (auto r = checkServer(smtpAddr); r) {
    LOG("SMTP服务器正在运行并接受连接");
  } else {
    LOG("警告: SMTP服务器没有响应: {}", r.error());
    if (auto local = checkLocalServer("127.0.0.1:" + std::to_string(smtpPort)); !local) {
      LOG("本地回环地址连接失败: {}", local.error());
    } else {
      LOG("可以通过本地回环地址连接服务器，可能是网络或防火墙问题");
    }
  }
}

// Raises the descriptor limit and builds the services' limiters from it and
// the configured per-address limit.
ServiceLimiters connectionLimiters(const config::Server& server) {
  uint64_t descriptors = 0;
  if (auto raised = raiseDescriptorLimit(); !raised) {
    LOG("警告: 无法读取文件描述符上限: {}", raised.error());
  } else {
    descriptors = *raised;
  }
  const auto perAddress = static_cast<std::size_t>(std::max<int64_t>(server.MaxConnectionsPerIP, 0));
  const std::size_t total = connectionBudget(descriptors);
  LOG("连接限制: 每个客户端地址每种服务最多 {} 个连接, 总共最多 {} 个连接 (文件描述符上限 {})",
      perAddress == 0 ? std::string("不限") : std::to_string(perAddress),
      total == 0 ? std::string("不限") : std::to_string(total), descriptors);
  return makeServiceLimiters(perAddress, total);
}

// The failed-login throttle of every service.
std::shared_ptr<auth::LoginThrottle> loginThrottle(const config::Server& server) {
  auth::ThrottleLimits limits;
  limits.banAfter = static_cast<std::size_t>(std::max<int64_t>(server.LoginBanAfter, 0));
  limits.banTime = server.LoginBanTime;
  if (limits.banAfter == 0) {
    LOG("登录限制: 同一客户端地址 {} 内失败 {} 次后每次失败延迟 {} 答复, 不封禁", goDuration(limits.window),
        limits.delayAfter, goDuration(limits.delay));
  } else {
    LOG("登录限制: 同一客户端地址 {} 内失败 {} 次后每次失败延迟 {} 答复, 失败 {} 次后 {} 内拒绝其登录",
        goDuration(limits.window), limits.delayAfter, goDuration(limits.delay), limits.banAfter,
        goDuration(limits.banTime));
  }
  return std::make_shared<auth::LoginThrottle>(limits);
}

}  // namespace

void launchServices(const config::Config& cfg, const std::string& configPath, const std::string& smtpAddr,
                    const std::string& /*smtpsAddr*/, const std::string& pop3Addr) {
  const auto& server = cfg.Server;

  // Freed heap at the top of an arena goes back to the system beyond 8 MiB
  // (a fixed value also keeps blocks of 128 KiB and more in their own
  // mappings, which go back when freed). The store returns what a fold
  // frees in the middle of the heap itself.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);

  // One user table for every service; the SMTP listeners share one backend
  // for the life of the process.
  const auto users = std::make_shared<const auth::UserTable>(cfg.Users);
  const auto throttle = loginThrottle(server);
  // The queue runs whether relaying is on or not: messages queued before a
  // restart with relaying switched off still go out (or bounce).
  smtp::DeliverySettings delivery = deliverySettings(cfg, users, throttle);
  delivery.queue = startQueue(cfg, delivery, store::mailboxes());
  static smtp::SmtpBackend backend(store::mailboxes(), std::move(delivery));

  const ServiceLimiters limiters = connectionLimiters(server);
  const tls::CertificateSetPtr certs = loadTLS(cfg, configPath);
  if (!server.AllowInsecureAuth) {
    LOG("未加密连接上的登录已禁用 (allow_insecure_auth = false)");
    if (!certs) LOG("警告: allow_insecure_auth = false 但没有可用的证书，客户端将无法登录");
  }
  LOG("配置的端口: SMTP={}, SMTPS={}, POP3={}, POP3S={}, IMAP={}, IMAPS={}", server.SMTPPort, server.SMTPSPort,
      server.POP3Port, server.POP3SPort, server.IMAPPort, server.IMAPSPort);

  pop3::POP3Settings pop3Settings;
  pop3Settings.users = users;
  pop3Settings.certificates = certs;
  pop3Settings.tlsPort = cfg.POP3SSLPort;
  pop3Settings.limiter = limiters.pop3;
  pop3Settings.throttle = throttle;
  pop3Settings.allowInsecureAuth = server.AllowInsecureAuth;
  startPOP3(pop3Addr, pop3Settings);

  // SMTPS, and STARTTLS on the plain and relay listeners, with one
  // configuration.
  const tls::ServerConfigPtr smtpTLS = smtpTLSConfig(certs);
  const smtp::Server& smtpServer =
      buildSMTPServer(backend, smtpAddr, cfg.Domains, server.AllowInsecureAuth, limiters.smtp, smtpTLS);
  if (smtpTLS) startSMTPS(backend, server.SMTPSPort, smtpTLS, limiters.smtp);
  const auto smtpStartupChan = startSMTP(smtpServer, smtpAddr, server.SMTPPort);

  startRelayListener(backend, server, limiters.smtp, smtpTLS);

  // IMAP (it adds IMAPS itself); nothing at all when its port is taken.
  imap::IMAPSettings imapSettings;
  imapSettings.users = users;
  imapSettings.certificates = certs;
  imapSettings.tlsPort = cfg.IMAPSSLPort;
  imapSettings.limiter = limiters.imap;
  imapSettings.throttle = throttle;
  imapSettings.allowInsecureAuth = server.AllowInsecureAuth;
  imapSettings.trace = server.IMAPTrace;
  launchIMAP(server.IMAPPort, imapSettings);

  std::this_thread::sleep_for(1s);
  probePOP3(pop3Addr);
  probeSMTP(*smtpStartupChan, smtpAddr, server.SMTPPort);
  // Runs even when no IMAP service started: it reports on whatever listens.
  std::this_thread::sleep_for(1s);
  probeIMAP(server.IMAPPort);

  LOG("服务器已启动，等待连接...");
}

}  // namespace pw::app
