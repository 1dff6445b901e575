/*
 * run blocks the stop signals first, then parses the command line into a CommandLine. It serves
 * the one-shot modes in a fixed order: version, help, DKIM key generation, password hashing, queue
 * listing. Each of these returns without loading the configuration. Otherwise it loads the
 * configuration, applies the overrides, freezes the result as a shared const object, checks ports,
 * recovers journals and launches the services. It then waits for a stop signal, shuts down the
 * mailbox registry and ends the process directly.
 */
#include "app/run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/dkim_setup.h"
#include "app/hash_password.h"
#include "app/launch.h"
#include "app/options.h"
#include "app/probe.h"
#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "smtp/client/outbound_queue.h"
#include "store/paths.h"
#include "store/registry.h"

namespace pw::app {

namespace {

// Fields start at their defaults and defineOptions registers their addresses, so a CommandLine
// must outlive parse; run keeps it as a local.
struct CommandLine {
  bool version = false;
  bool help = false;
  std::string config = config::kDefaultConfigPath;
  bool verbose = false;
  // Zero means "not given": applyOverrides skips values ≤ 0, so -smtp-port=0 or a negative port
  // keeps the configured one.
  int64_t smtpPort = 0;
  int64_t pop3Port = 0;
  int64_t imapPort = 0;
  int64_t relayPort = 0;
  bool relay = false;
  bool noRelay = false;
  std::string domain;
  bool hashPassword = false;
  bool queue = false;
  std::string dkimKeygen;
  std::string selector = kDefaultDkimSelector;
};

void defineOptions(Options& opts, CommandLine& cl) {
  opts.addBool("version", &cl.version, "显示版本信息");
  opts.addBool("help", &cl.help, "显示帮助信息");
  opts.addString("config", &cl.config, "指定配置文件路径");
  opts.addBool("verbose", &cl.verbose, "启用详细日志输出");
  opts.addInt("smtp-port", &cl.smtpPort, "指定SMTP端口 (优先级高于配置文件)");
  opts.addInt("pop3-port", &cl.pop3Port, "指定POP3端口 (优先级高于配置文件)");
  opts.addInt("imap-port", &cl.imapPort, "指定IMAP端口 (优先级高于配置文件)");
  opts.addInt("relay-port", &cl.relayPort, "指定邮件中继端口 (优先级高于配置文件)");
  opts.addBool("relay", &cl.relay, "启用邮件中继功能 (优先级高于配置文件)");
  opts.addBool("no-relay", &cl.noRelay, "禁用邮件中继功能 (优先级高于配置文件)");
  opts.addString("domain", &cl.domain, "添加域名 (可与配置文件中的域名合并)");
  opts.addBool("hash-password", &cl.hashPassword, "从标准输入读取一个密码，输出可写入配置文件的哈希值");
  opts.addBool("queue", &cl.queue, "显示发送队列中等待投递的邮件后退出");
  opts.addString("dkim-keygen", &cl.dkimKeygen, "为指定域名生成DKIM密钥 (certs/<域名>.dkim.key)，并显示配置和DNS记录");
  opts.addString("selector", &cl.selector, "-dkim-keygen 使用的DKIM选择器");
}

std::string programName(int argc, char** argv) {
  // Strips directories: "/usr/sbin/x" gives "x"; a missing or empty argv[0] gives the fixed name.
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return "mail_server";
  std::string name = argv[0];
  auto slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

void writeOut(std::FILE* f, const std::string& text) {
  // Flushing after each write keeps stdout and stderr text in order when both reach one terminal.
  std::fputs(text.c_str(), f);
  std::fflush(f);
}

void printVersion() {
  writeOut(stdout,
           fmt::format("Postwick 版本 {}\n作者: {} <{}>\n网站: {}\n", kVersion, kAuthor, kAuthorEmail, kWebsite));
}

// The listing goes to standard error, the rest to standard output.
void printHelp(const Options& opts) {
  writeOut(stdout, "Postwick - 简单的邮件服务器\n\n用法:\n  mail_server [选项]\n\n选项:\n");
  writeOut(stderr, opts.defaults());
  writeOut(stdout,
           "\n邮件发送规则:\n"
           "  如果目标邮箱为本站已配置的域名，则使用Smtp服务器发送给本机\n"
           "  如果目标邮箱非本站已配置域名，则Smtp服务器转给本服务器的邮件中继服务器\n"
           "  由邮件中继服务器直接发送给对方的邮件服务器\n");
}

// Applies the command-line overrides to `cfg`, the start-up's own copy.
void applyOverrides(const CommandLine& cl, config::Config& cfg) {
  auto& server = cfg.Server;
  struct PortOverride {
    int64_t given;
    std::string_view name;
    int64_t* port;
  };
  // Each entry pairs a given value with the configuration field it replaces.
  for (const PortOverride& o :
       {PortOverride{cl.smtpPort, "SMTP", &server.SMTPPort}, PortOverride{cl.pop3Port, "POP3", &server.POP3Port},
        PortOverride{cl.imapPort, "IMAP", &server.IMAPPort}, PortOverride{cl.relayPort, "中继", &server.RelayPort}}) {
    if (o.given <= 0) continue;
    LOG("使用命令行指定的{}端口: {}", o.name, o.given);
    *o.port = o.given;
  }
  // -relay wins when both are given; with neither, the configured value stands.
  if (cl.relay && cl.noRelay) {
    LOG("警告: --relay 和 --no-relay 选项同时指定，将使用 --relay");
    server.RelayEnabled = true;
  } else if (cl.relay) {
    LOG("使用命令行启用邮件中继功能");
    server.RelayEnabled = true;
  } else if (cl.noRelay) {
    LOG("使用命令行禁用邮件中继功能");
    server.RelayEnabled = false;
  }

  if (!cl.domain.empty()) {
    auto& domains = cfg.Domains;
    // A domain already configured changes nothing, its users included; a new one gets an empty
    // user map entry.
    if (std::find(domains.begin(), domains.end(), cl.domain) == domains.end()) {
      LOG("添加命令行指定的域名: {}", cl.domain);
      domains.push_back(cl.domain);
      cfg.Users[cl.domain] = {};  // local, without users
    }
  }
}

void warnPrivilegedPorts(const config::Server& s) {
  // One of these three ports below 1024 is enough for the warning.
  if (s.SMTPPort < 1024 || s.POP3Port < 1024 || s.IMAPPort < 1024) {
    LOG("警告: 您正在使用特权端口 (端口号 < 1024)。");
    LOG("在Windows系统中，绑定特权端口需要管理员权限，否则会导致启动失败。");
    LOG("如果服务器启动失败，请尝试以管理员身份运行，或者在config.ini中修改为非特权端口(>1024)。");
  }
}

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts later) and ignores SIGPIPE: a peer that goes away is an error value
// of the write, not the end of the process.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return set;
}

void waitForStopSignal(const sigset_t& set) {
  int sig = 0;
  sigwait(&set, &sig);  // fails only for an invalid set
}

// -queue: the messages waiting in the outbound queue, on standard output.
// Reads the folder only; a running server is not disturbed.
int printQueue() {
  // damaged receives the count of envelope files readQueue could not list.
  const std::string dir = std::string(store::kDataDir) + "/queue";
  std::size_t damaged = 0;
  auto envs = smtp::readQueue(dir, damaged);
  if (!envs) {
    writeOut(stderr, fmt::format("错误: 无法读取发送队列 {}: {}\n", dir, envs.error()));
    return 1;
  }
  const int64_t now = Time::now().sec;
  writeOut(stdout, smtp::formatQueue(*envs, now));
  if (damaged > 0) writeOut(stderr, fmt::format("警告: {} 个信封文件已损坏，未列出\n", damaged));
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  // Comes first so no later step, and no thread started later, runs with the stop signals
  // unblocked.
  const sigset_t stopSignals = blockStopSignals();

  CommandLine cl;
  Options opts(programName(argc, argv));
  defineOptions(opts, cl);
  // argv[0] is skipped when argc > 0; argc 0 gives an empty argument list.
  const auto outcome = opts.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (outcome.kind) {
    case Options::Outcome::Kind::Help: writeOut(stderr, opts.usage()); return 0;
    case Options::Outcome::Kind::Malformed: writeOut(stderr, outcome.error + "\n" + opts.usage()); return 2;
    case Options::Outcome::Kind::Ok: break;
  }

  // Checked in this order, so "-version -help" prints only the version. None of these modes loads
  // the configuration.
  if (cl.version) {
    printVersion();
    return 0;
  }
  if (cl.help) {
    printHelp(opts);
    return 0;
  }
  if (!cl.dkimKeygen.empty()) {
    auto made = dkimKeygen(cl.dkimKeygen, cl.selector);
    if (!made) {
      writeOut(stderr, fmt::format("错误: {}\n", made.error()));
      return 1;
    }
    writeOut(stdout, *made);
    return 0;
  }
  if (cl.hashPassword) return runHashPassword(STDIN_FILENO, stdout, stderr);

  if (cl.queue) return printQueue();

  if (cl.verbose) {
    LOG("已启用详细日志模式");
  } else {
    // Set before the first start-up LOG line, so everything after this follows the filtered
    // output.
    log::setOutput(log::Output::Filtered);
  }

  LOG("Postwick v{} 正在启动...", kVersion);
  LOG("作者: {}", kAuthor);
  LOG("加载配置...");
  auto loaded = config::loadConfig(cl.config);
  if (!loaded) {
    LOG("错误: 加载配置失败: {}", loaded.error());
    return 1;
  }
  // Overrides go into the loaded copy before it is frozen below.
  applyOverrides(cl, *loaded);
  // Fixed from here on: the services get what they need of it.
  const std::shared_ptr<const config::Config> cfg = std::make_shared<const config::Config>(std::move(*loaded));
  warnPrivilegedPorts(cfg->Server);

  const auto& server = cfg->Server;
  // An empty host means every interface; the probes reach it through 127.0.0.1.
  const std::string smtpAddr = fmt::format(":{}", server.SMTPPort);
  const std::string smtpsAddr = fmt::format(":{}", server.SMTPSPort);
  const std::string pop3Addr = fmt::format(":{}", server.POP3Port);
  LOG("使用地址: SMTP={}, POP3={}", smtpAddr, pop3Addr);

  // The first unavailable port ends start-up with 1, before journals are recovered or any service
  // starts.
  if (auto ok = checkPort(smtpAddr); !ok) {
    LOG("错误: SMTP端口 {} 不可用: {}", server.SMTPPort, ok.error());
    return 1;
  }
  if (auto ok = checkPort(smtpsAddr); !ok) {
    LOG("错误: SMTPS端口 {} 不可用: {}", server.SMTPSPort, ok.error());
    return 1;
  }
  if (auto ok = checkPort(pop3Addr); !ok) {
    LOG("错误: POP3端口 {} 不可用: {}", server.POP3Port, ok.error());
    return 1;
  }

  // Changes journaled before the last stop (a crash or a kill) go into the
  // mailbox files before any service runs.
  if (std::size_t n = store::mailboxes().recoverJournals(); n > 0) LOG("[邮箱] 已恢复 {} 个邮箱的日志", n);

  // Returns once the services are started; its failures don't end the process.
  launchServices(*cfg, cl.config, smtpAddr, smtpsAddr, pop3Addr);

  // Every thread inherits the blocked mask, so SIGINT or SIGTERM stays pending until this sigwait
  // takes it.
  waitForStopSignal(stopSignals);
  LOG("收到退出信号，正在关闭服务器...");
  // Connections still open may go on changing mailboxes: their changes stay
  // journaled and are replayed at the next start.
  store::mailboxes().shutdown();
  // std::_Exit skips stdio flushing, atexit handlers and static destructors, so all output streams
  // are flushed here first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace pw::app
