/*
 * Tests loadConfig, defaultConfigText and fileExists against config text written into a temporary
 * directory. The LoadConfigTest fixture writes each text to configPath, runs loadConfig, copies
 * the result into its config member only on success, and records every log line through an
 * observer so tests can count warnings and check that passwords never reach the log. Tests that
 * load several texts reuse one fixture, so they reset config with Config{} before each load, and
 * those counting warnings per case also clear lines_. Some tests parse the generated default text
 * with IniFile to check the keys and default values it carries.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/ini.h"
#include "support/temp_dir.h"

namespace pw::config {
namespace {

// Runs loadConfig on `text` (or on no file at all) into `config` and keeps
// the log lines.
class LoadConfigTest : public ::testing::Test {
 protected:
  // The observer captures this fixture, so TearDown removes it before the fixture and lines_ are
  // destroyed.
  void SetUp() override {
    log::setObserver([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { log::setObserver(nullptr); }

  // Loads configPath into `config` (left as it was on failure).
  Status loadFile() {
    auto loaded = loadConfig(configPath);
    // Hands the load error back as this call's failed Status.
    if (!loaded) return fail(std::move(loaded).error());
    config = std::move(*loaded);
    return {};
  }
  Status load(const std::string& text) {
    // Overwrites the file every time, so one fixture can load several texts in turn.
    test::writeFile(configPath, text);
    return loadFile();
  }
  // Number of log lines whose message ends with `message`.
  int logged(const std::string& message) const {
    // Each observed line ends with one character after the message, the line feed, so the message
    // must end one position before the line ends; a line no longer than the message never matches.
    // For a 5-byte message and a 20-byte line, the compare starts at offset 20 - 5 - 1 = 14.
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.size() > message.size() && l.compare(l.size() - message.size() - 1, message.size(), message) == 0;
    }));
  }

  // dir_ must stay declared before configPath, whose initializer reads it, since members are
  // initialized in declaration order.
  test::TempDir dir_;
  std::string configPath = (dir_ / "config.ini").string();
  Config config;
  std::vector<std::string> lines_;
};

const std::string kServer = "[server]\nsmtp_port = 2525\npop3_port = 2110\nimap_port = 2143\n";

TEST_F(LoadConfigTest, FirstStartWritesTheDefaultFileAndLoadsIt) {
  // The path is two missing directories deep, so loadFile must create them and write the default
  // file before loading it.
  configPath = (dir_ / "etc" / "postwick" / "config.ini").string();
  ASSERT_TRUE(loadFile());
  EXPECT_EQ(logged("配置文件" + configPath + "不存在，创建默认配置文件"), 1);
  EXPECT_EQ(logged("成功创建默认配置文件: " + configPath), 1);
  // The default file lists two domains with three users between them.
  EXPECT_EQ(logged("已配置 2 个域名: [example.com localhost]"), 1);
  EXPECT_EQ(logged("配置加载完成: 2个域名, 共3个用户"), 1);
  EXPECT_EQ(logged("邮件中继服务已启用，将使用各域名的认证信息"), 1);

  // These ports come from the written default file; the fallbacks for absent keys differ (465, 995
  // and 993 in ServerKeysAndDefaults).
  EXPECT_EQ(config.Server.SMTPPort, 2525);
  EXPECT_EQ(config.Server.POP3Port, 2110);
  EXPECT_EQ(config.Server.IMAPPort, 2143);
  EXPECT_EQ(config.Server.SMTPSPort, 2465);
  EXPECT_EQ(config.POP3SSLPort, 2995);
  EXPECT_EQ(config.IMAPSSLPort, 2993);
  EXPECT_EQ(config.Server.RelayPort, 2587);
  EXPECT_TRUE(config.Server.RelayEnabled);
  EXPECT_EQ(config.SMTPRelay.Port, 587);
  EXPECT_TRUE(config.SMTPRelay.UseTLS);
  EXPECT_EQ(config.SMTPRelay.AuthMode, "plain");
  EXPECT_EQ(config.Server.DNSServers, "");

  // Each generated password must be at least 16 bytes, differ from the others and appear in no
  // logged line.
  const std::vector<std::string> pw = {config.Users["example.com"]["admin"], config.Users["example.com"]["user"],
                                       config.Users["localhost"]["admin"]};
  for (const auto& p : pw) EXPECT_GE(p.size(), 16u) << p;
  EXPECT_NE(pw[0], pw[1]);
  EXPECT_NE(pw[1], pw[2]);
  EXPECT_NE(pw[0], pw[2]);
  for (const auto& line : lines_) {
    for (const auto& p : pw) EXPECT_EQ(line.find(p), std::string::npos) << "password logged: " << line;
  }

  // The file holding the passwords must be readable and writable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every file written gets passwords of its own.
  auto again = defaultConfigText();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->find(pw[0]), std::string::npos);
}

// The generated text is read back through IniFile, so its comments and layout must leave these
// values intact.
TEST_F(LoadConfigTest, DefaultFileSectionsAndComments) {
  auto text = defaultConfigText();
  ASSERT_TRUE(text);
  auto file = IniFile::parse(*text);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->value("domains", "domains"), "example.com, localhost");
  EXPECT_EQ(file->value("example.com", "users"), "admin, user");
  EXPECT_EQ(file->value("localhost", "users"), "admin");
  EXPECT_EQ(file->value("limits", "mailbox_size"), "50");
  EXPECT_EQ(file->value("performance", "timeout"), "300");
  EXPECT_EQ(file->value("server", "log_file"), "logs/mail_server.log");
  // rfind from position 0 can only match at the very start, which makes this a prefix test.
  EXPECT_EQ(text->rfind("# Postwick", 0), 0u);
  EXPECT_EQ(text->find('\r'), std::string::npos);
}

TEST_F(LoadConfigTest, AnUnreadableFileIsNeitherLoadedNorReplaced) {
  const std::string text = kServer + "[domains]\ndomains = a.test\nthis line is wrong\n";
  auto st = load(text);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "无法加载配置文件: 第7行: 格式错误，无法识别的行，应为 [节名]、注释或 \"键 = 值\" (缺少 = 或 :)");
  EXPECT_EQ(test::readFile(configPath), text);
}

// lines_ is not cleared between cases, so the two warnings checked at the end are counted over all
// cases. Only the last case lists a.test and b.test, and [user.a.test] is not the section of
// a.test, so each domain is warned about once.
TEST_F(LoadConfigTest, Failures) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"no smtp_port", "[server]\npop3_port = 2110\nimap_port = 2143\n",
       "配置文件中SMTP端口无效: 整数 \"\" 错误: 语法无效"},
      {"bad pop3_port", "[server]\nsmtp_port = 1\npop3_port = x\nimap_port = 2143\n",
       "配置文件中POP3端口无效: 整数 \"x\" 错误: 语法无效"},
      {"no imap_port", "[server]\nsmtp_port = 1\npop3_port = 2\n", "配置文件中IMAP端口无效: 整数 \"\" 错误: 语法无效"},
      {"no domains key", kServer, "配置错误: 未指定任何域名，请在[domains]部分配置domains参数"},
      {"only commas", kServer + "[domains]\ndomains = , ,\n", "配置错误: 未指定任何有效域名"},
      {"no user anywhere", kServer + "[domains]\ndomains = a.test, b.test\n[user.a.test]\nusers = x\n",
       "配置错误: 系统未配置任何有效用户"},
  };
  // Each case starts from a fresh Config. A missing port key reads as an empty value, so its error
  // quotes an empty integer text.
  for (const auto& c : cases) {
    config = Config{};
    auto st = load(c.text);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
  }
  EXPECT_EQ(logged("警告: 域名 a.test 没有对应的配置部分"), 1);
  EXPECT_EQ(logged("警告: 域名 b.test 没有对应的配置部分"), 1);
}

TEST_F(LoadConfigTest, ServerKeysAndDefaults) {
  // 025 has a leading zero and so is octal for 21, 0x10 is 16, and 2_143 drops its separator; the
  // text after # is an inline comment.
  ASSERT_TRUE(
      load("[server]\nsmtp_port = 025 # octal\npop3_port = 0x10\nimap_port = 2_143\nsmtps_port = abc\n"
           "relay_enabled = enabled\ndns_servers = 127.0.0.1:5353, 127.0.0.1:5354\n"
           "[domains]\ndomains = a.test\n[a.test]\nusers = u\nu_password = longenough\n"));
  EXPECT_EQ(config.Server.SMTPPort, 21);
  EXPECT_EQ(config.Server.POP3Port, 16);
  EXPECT_EQ(config.Server.IMAPPort, 2143);
  // smtps_port = abc does not fail the load: the port falls back to 465, and the absent SSL ports
  // fall back to 995 and 993.
  EXPECT_EQ(config.Server.SMTPSPort, 465);
  EXPECT_EQ(config.POP3SSLPort, 995);
  EXPECT_EQ(config.IMAPSSLPort, 993);
  EXPECT_EQ(config.Server.RelayPort, 2587);
  // enabled is not a boolean word, so relay stays off and SMTPRelay.Port stays 0.
  EXPECT_FALSE(config.Server.RelayEnabled);
  EXPECT_EQ(config.SMTPRelay.Port, 0);
  EXPECT_EQ(config.Server.DNSServers, "127.0.0.1:5353, 127.0.0.1:5354");
  EXPECT_EQ(logged("邮件中继服务未启用"), 1);

  config = Config{};
  // yes is a boolean word, so the same key now turns relay on.
  ASSERT_TRUE(load(kServer + "relay_enabled = yes\n[domains]\ndomains = a.test\n[a.test]\nusers = u\n"));
  EXPECT_TRUE(config.Server.RelayEnabled);
}

// A value that is not an integer falls back to 50 without a warning, a negative one falls back
// with a warning, and 0 is kept as given.
TEST_F(LoadConfigTest, MaxConnectionsPerIp) {
  struct Case {
    const char* line;
    int64_t want;
    bool warned;
  } cases[] = {
      {"", 50, false},
      {"max_connections_per_ip = 2000\n", 2000, false},
      {"max_connections_per_ip = 0\n", 0, false},
      {"max_connections_per_ip = many\n", 50, false},
      {"max_connections_per_ip = -5\n", 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Clearing lines_ and config keeps values and warnings of earlier cases out of this one.
    lines_.clear();
    config = Config{};
    ASSERT_TRUE(load(kServer + c.line + "[domains]\ndomains = a.test\n[a.test]\nusers = u\nu_password = longenough\n"));
    EXPECT_EQ(config.Server.MaxConnectionsPerIP, c.want);
    // Checked for every case, so the cases that expect no warning prove it is absent.
    EXPECT_EQ(logged("警告: max_connections_per_ip 不能为负数 (-5)，使用默认值 50"), c.warned ? 1 : 0);
  }
  // The generated file names the key with its default.
  auto text = defaultConfigText();
  ASSERT_TRUE(text);
  auto file = IniFile::parse(*text);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->value("server", "max_connections_per_ip"), "50");
}

TEST_F(LoadConfigTest, QueueTimings) {
  using std::chrono::seconds;
  const std::string tail = "[domains]\ndomains = a.test\n[a.test]\nusers = u\nu_password = longenough\n";
  // Without the keys, retries wait 1m, 5m, 15m, 30m and 1h, and the queue lifetime is 5 days,
  // 432000 seconds.
  ASSERT_TRUE(load(kServer + tail));
  EXPECT_EQ(config.Server.RelayRetryIntervals,
            (std::vector<seconds>{seconds(60), seconds(300), seconds(900), seconds(1800), seconds(3600)}));
  EXPECT_EQ(config.Server.RelayQueueLifetime, seconds(5 * 86400));

  config = Config{};
  // 2s and 15m give 2 and 900 seconds, and the list replaces the default one entirely.
  ASSERT_TRUE(load(kServer + "relay_retry_intervals = 2s, 15m\nrelay_queue_lifetime = 1h\n" + tail));
  EXPECT_EQ(config.Server.RelayRetryIntervals, (std::vector<seconds>{seconds(2), seconds(900)}));
  EXPECT_EQ(config.Server.RelayQueueLifetime, seconds(3600));

  // A malformed value stops loading, naming the key.
  auto st = load(kServer + "relay_retry_intervals = 1m, soon\n" + tail);
  // Unlike the login keys, a bad relay timing fails the whole load instead of falling back to the
  // default.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "配置文件中relay_retry_intervals无效: 时长 \"soon\" 无效: 必须以数字开头");
  st = load(kServer + "relay_queue_lifetime = 5 days\n" + tail);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "配置文件中relay_queue_lifetime无效: 时长 \"5 days\" 无效: 必须是一个数字加一个单位 (s、m、h 或 d)");

  // The generated file carries both keys with their defaults.
  auto text = defaultConfigText();
  ASSERT_TRUE(text);
  auto file = IniFile::parse(*text);
  ASSERT_TRUE(file);
  // Compared with the same constants loadConfig falls back to, so the generated file and the
  // fallbacks must match.
  EXPECT_EQ(file->value("server", "relay_retry_intervals"), kDefaultRelayRetryIntervals);
  EXPECT_EQ(file->value("server", "relay_queue_lifetime"), kDefaultRelayQueueLifetime);
}

// Bad login values never fail the load: each falls back to its default of 10 attempts or 15
// minutes and logs one warning, while login_ban_after = 0 is kept. 15 lacks a unit and -5m does
// not start with a digit; the default is printed as 15m0s.
TEST_F(LoadConfigTest, LoginKeys) {
  struct Case {
    const char* lines;
    int64_t banAfter;
    std::chrono::seconds banTime;
    bool insecure;
    bool trace;
    const char* warning;  // empty: none
  } cases[] = {
      {"", 10, std::chrono::minutes(15), true, true, ""},
      {"login_ban_after = 0\nlogin_ban_time = 2h\nallow_insecure_auth = false\nimap_trace = off\n", 0,
       std::chrono::seconds(7200), false, false, ""},
      {"login_ban_after = 3\nlogin_ban_time = 90s\n", 3, std::chrono::seconds(90), true, true, ""},
      {"login_ban_after = -1\n", 10, std::chrono::minutes(15), true, true,
       "警告: login_ban_after 不能为负数 (-1)，使用默认值 10"},
      {"login_ban_time = 15\n", 10, std::chrono::minutes(15), true, true,
       "警告: login_ban_time 无效: 时长 \"15\" 无效: 必须是一个数字加一个单位 (s、m、h 或 d)，使用默认值 15m0s"},
      {"login_ban_time = -5m\nallow_insecure_auth = maybe\n", 10, std::chrono::minutes(15), true, true,
       "警告: login_ban_time 无效: 时长 \"-5m\" 无效: 必须以数字开头，使用默认值 15m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    lines_.clear();
    config = Config{};
    ASSERT_TRUE(
        load(kServer + c.lines + "[domains]\ndomains = a.test\n[a.test]\nusers = u\nu_password = longenough\n"));
    EXPECT_EQ(config.Server.LoginBanAfter, c.banAfter);
    EXPECT_EQ(config.Server.LoginBanTime, c.banTime);
    EXPECT_EQ(config.Server.AllowInsecureAuth, c.insecure);
    EXPECT_EQ(config.Server.IMAPTrace, c.trace);
    // Counts every login_ warning, so a case may emit only the one it names; the bad
    // allow_insecure_auth value leaves true and falls outside this count.
    EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                            [](const std::string& l) { return l.find("警告: login_") != std::string::npos; }),
              *c.warning ? 1 : 0);
    if (*c.warning) {
      EXPECT_EQ(logged(c.warning), 1);
    }
  }
  // The generated file names the keys with their defaults.
  auto text = defaultConfigText();
  ASSERT_TRUE(text);
  auto file = IniFile::parse(*text);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->value("server", "login_ban_after"), "10");
  EXPECT_EQ(file->value("server", "login_ban_time"), "15m");
  EXPECT_EQ(file->value("server", "allow_insecure_auth"), "true");
  EXPECT_EQ(file->value("server", "imap_trace"), "true");
}

TEST_F(LoadConfigTest, AHashedPasswordIsNeverTooShort) {
  // The long value for h is stored whole and draws no length warning, while $1$ab is only five
  // characters and is checked as clear text.
  ASSERT_TRUE(load(kServer + "[domains]\ndomains = a.test\n[a.test]\nusers = h, c\n"
                             "h_password = $y$j9T$F5Jx5fExrKuPp53xLKQ..1$9D5RovS/HuknGI0.ktF/JBj1lhaH1xkbCFp3CJ3OVL/\n"
                             "c_password = $1$ab\n"));
  EXPECT_EQ(config.Users["a.test"]["h"], "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$9D5RovS/HuknGI0.ktF/JBj1lhaH1xkbCFp3CJ3OVL/");
  EXPECT_EQ(logged("警告: 用户 h@a.test 的密码长度不足8位，不符合安全规则"), 0);
  EXPECT_EQ(logged("警告: 用户 c@a.test 的密码长度不足8位，不符合安全规则"), 1);  // clear text
}

TEST_F(LoadConfigTest, DomainsAndUsers) {
  // Empty list items are dropped but duplicates and letter case are kept, giving four domains. The
  // two [a.test] sections merge and the later admin_password wins, with back-quotes keeping # and
  // ; in it. users = admin, , bob, admin yields admin and bob, and bob has an empty password.
  ASSERT_TRUE(load(kServer + "[domains]\ndomains = a.test, , b.test, A.test, a.test,\n"
                             "[a.test]\nusers = admin, , bob, admin\nadmin_password = first-pass\n"
                             "[a.test]\nadmin_password = `p#ss;word`\n"
                             "[b.test]\nusers = , ,\n"
                             "[A.TEST]\nusers = z\n"));
  EXPECT_EQ(config.Domains, (std::vector<std::string>{"a.test", "b.test", "A.test", "a.test"}));
  EXPECT_EQ(logged("已配置 4 个域名: [a.test b.test A.test a.test]"), 1);
  // The total is 2, the two users of a.test counted once although the domain is listed twice.
  EXPECT_EQ(logged("配置加载完成: 4个域名, 共2个用户"), 1);

  ASSERT_EQ(config.Users.count("a.test"), 1u);
  const auto& a = config.Users["a.test"];
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.at("admin"), "p#ss;word");
  EXPECT_EQ(a.at("bob"), "");
  // a.test is listed twice, so its users are processed twice: bob is warned twice, and admin,
  // named twice in users, is loaded four times.
  EXPECT_EQ(logged("警告: 用户 bob@a.test 的密码长度不足8位，不符合安全规则"), 2);  // a.test is listed twice
  EXPECT_EQ(logged("已加载用户 admin@a.test"), 4);

  // b.test has a section but only empty user names, so it gets an empty user map and a warning.
  ASSERT_EQ(config.Users.count("b.test"), 1u);
  EXPECT_TRUE(config.Users["b.test"].empty());
  EXPECT_EQ(logged("警告: 域名 b.test 没有配置任何有效用户"), 1);

  // Section names are case-sensitive, so [A.TEST] is not the section of A.test, which gets no
  // entry.
  EXPECT_EQ(config.Users.count("A.test"), 0u);
  EXPECT_EQ(logged("警告: 域名 A.test 没有对应的配置部分"), 1);
}

TEST_F(LoadConfigTest, ADottedDomainInheritsUsersAndPasswords) {
  // localhost.test has no users key, so it inherits admin and bob from [localhost] together with
  // admin's password, while its own bob_password overrides the parent only for itself. [c.test]
  // exists but is empty, so c.test gets an empty user map and a warning.
  ASSERT_TRUE(load(kServer +
                   "[domains]\ndomains = localhost, localhost.test, c.test\n"
                   "[localhost]\nusers = admin, bob\nadmin_password = parent-pass\nbob_password = bob-parent\n"
                   "[localhost.test]\nbob_password = bob-child-pass\n"
                   "[c.test]\n"));
  EXPECT_EQ(config.Users["localhost.test"].at("admin"), "parent-pass");
  EXPECT_EQ(config.Users["localhost.test"].at("bob"), "bob-child-pass");
  EXPECT_EQ(config.Users["localhost"].at("bob"), "bob-parent");
  EXPECT_EQ(logged("警告: 域名 c.test 未配置任何用户"), 1);
  EXPECT_TRUE(config.Users.at("c.test").empty());
}

TEST_F(LoadConfigTest, DkimKeysOfTheDomainSections) {
  // A domain section with dkim_selector gets a DKIM entry even without dkim_key_file, whose path
  // then stays empty; a section with neither key gets no entry.
  ASSERT_TRUE(load(kServer + "[domains]\ndomains = a.test, b.test, c.test\n"
                             "[a.test]\nusers = admin\nadmin_password = long-enough\n"
                             "dkim_selector = postwick\ndkim_key_file = certs/a.test.dkim.key\n"
                             "[b.test]\nusers = admin\ndkim_selector = half\n"
                             "[c.test]\nusers = admin\n"));
  ASSERT_EQ(config.DKIM.size(), 2u);
  EXPECT_EQ(config.DKIM.at("a.test").Selector, "postwick");
  EXPECT_EQ(config.DKIM.at("a.test").KeyFile, "certs/a.test.dkim.key");
  EXPECT_EQ(config.DKIM.at("b.test").Selector, "half");  // start-up warns about the missing file
  EXPECT_EQ(config.DKIM.at("b.test").KeyFile, "");
  EXPECT_EQ(config.DKIM.count("c.test"), 0u);
}

// Only a missing path, even several levels deep, reports false; a directory counts as existing.
TEST(FileExists, OnlyAMissingPathDoesNotExist) {
  test::TempDir dir;
  test::writeFile(dir / "f", "x");
  EXPECT_TRUE(fileExists((dir / "f").string()));
  EXPECT_TRUE(fileExists(dir.str()));
  EXPECT_FALSE(fileExists((dir / "nope").string()));
  EXPECT_FALSE(fileExists((dir / "nope" / "deeper").string()));
  // A path through a file is "not a directory", not "does not exist".
  EXPECT_TRUE(fileExists((dir / "f" / "x").string()));
}

}  // namespace
}  // namespace pw::config
