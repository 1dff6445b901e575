// Loading the server's certificates and choosing one per handshake.
#include "tls/certificates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/time.h"
#include "raw_client.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "tls_server.h"

namespace pw::tls {
namespace {

using namespace std::chrono_literals;
// A negative multiple of this issues a certificate that has already expired.
constexpr std::chrono::hours kDay(24);

// One test CA serves every test in this file. The function-local static builds it once, on first
// use.
const test::TestCA& ca() {
  static test::TestCA instance;
  return instance;
}

class CertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests run inside their own temporary directory, so the relative paths config.ini and
    // certs/... that loadCertificates uses resolve there.
    cwd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    // Every log line is recorded without its date, time and file:line prefix or trailing newline,
    // so whole log sequences can be compared.
    log::setObserver([this](std::string_view line) {
      // "date time file:line: message\n" -> message
      auto pos = line.find(": ", 20);
      auto msg = line.substr(pos + 2);
      if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
      // The observer can run on other threads, such as a test server's handshake thread, so lines_
      // is guarded by mu_.
      std::lock_guard lock(mu_);
      lines_.emplace_back(msg);
    });
  }
  // The observer captures this, so it is removed before the fixture goes away.
  void TearDown() override { log::setObserver(nullptr); }

  // config.ini with the given domains and extra sections.
  void setup(std::vector<std::string> domains, const std::string& sections = "") {
    domains_ = domains;
    std::string list;
    // The domains are joined with ', ', so {"a.test", "b.test"} gives "a.test, b.test". Extra
    // sections follow the [domains] section verbatim.
    for (const auto& d : domains) list += (list.empty() ? "" : ", ") + d;
    test::writeFile(dir_ / "config.ini", "[domains]\ndomains = " + list + "\n" + sections);
  }
  test::PemPair issue(const std::string& name, std::chrono::seconds notAfter = 365 * kDay) {
    // Issues a leaf for one name from the shared CA, valid for a year unless notAfter says
    // otherwise.
    return ca().issue({.names = {name}, .notAfter = notAfter});
  }
  void writePair(const test::PemPair& p, const std::string& certFile, const std::string& keyFile) {
    // The certificate file receives the full chain, and the key goes to its own file.
    test::writePem(dir_ / certFile, p.chain());
    test::writePem(dir_ / keyFile, p.key);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool logged(const std::string& msg) {
    auto l = lines();
    return std::find(l.begin(), l.end(), msg) != l.end();
  }
  bool loggedPrefix(const std::string& prefix) {
    for (const auto& l : lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Loads the certificates of the domains of setup() into `certs`.
  Status load() {
    // Domains are passed in setup() order. The tests below show that the first one whose files
    // load becomes the default.
    auto loaded = loadCertificates(domains_, "config.ini");
    // On failure certs keeps what it had, which is an empty set from construction.
    if (!loaded) return fail(std::move(loaded).error());
    certs = std::make_shared<CertificateSet>(std::move(*loaded));
    return {};
  }
  static std::string cn(const ServerConfigPtr& cfg) {
    // Yields an empty name when the configuration or its certificate is absent, so comparisons
    // never touch a null leaf.
    return cfg && cfg->certificate() ? test::commonName(cfg->certificate()->leaf()) : "";
  }

  std::vector<std::string> domains_;
  // Starting as an empty set lets tests inspect it even after a failed load.
  std::shared_ptr<CertificateSet> certs = std::make_shared<CertificateSet>();
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cwd_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(CertificatesTest, TwoDomainsWithOwnFilesFirstGivesTheDefault) {
  // b.test.example is listed in [domains] but has no section of its own.
  setup({"a.test", "b.test", "b.test.example"}, "[b.test]\ncert_file = keys/b-cert.pem\nkey_file = keys/b-key.pem\n");
  writePair(issue("a.test"), "certs/a.test.pem", "certs/a.test.key");
  writePair(issue("b.test"), "keys/b-cert.pem", "keys/b-key.pem");
  ASSERT_TRUE(load());
  auto& tc = certs->perDomain;
  ASSERT_EQ(tc.size(), 3u);
  EXPECT_EQ(cn(tc["a.test"]), "a.test");
  EXPECT_EQ(cn(tc["b.test"]), "b.test");
  // b.test.example has no section: it inherits the keys of [b.test].
  EXPECT_EQ(cn(tc["b.test.example"]), "b.test");
  // Each domain gets its own configuration object, even when two are built from the same files.
  EXPECT_NE(tc["b.test"], tc["b.test.example"]);
  ASSERT_TRUE(certs->defaultConfig);
  EXPECT_EQ(cn(certs->defaultConfig), "a.test");
  // The default is a separate object from a.test's own configuration, though built from the same
  // certificate.
  EXPECT_NE(certs->defaultConfig, tc["a.test"]);

  std::vector<std::string> want = {
      "初始化TLS配置映射...",
      "尝试为 3 个域名加载证书...",
      "处理域名 a.test 的证书",
      "域名 a.test 未指定证书文件，使用默认路径: certs/a.test.pem",
      "域名 a.test 未指定密钥文件，使用默认路径: certs/a.test.key",
      "证书和密钥文件均存在，尝试加载...",
      "成功加载证书和密钥: certs/a.test.pem, certs/a.test.key",
      "为域名 a.test 创建并保存了TLS配置",
      "设置域名 a.test 的证书为默认证书",
      "处理域名 b.test 的证书",
      "域名 b.test 使用配置的证书文件: keys/b-cert.pem",
      "域名 b.test 使用配置的密钥文件: keys/b-key.pem",
      "证书和密钥文件均存在，尝试加载...",
      "成功加载证书和密钥: keys/b-cert.pem, keys/b-key.pem",
      "为域名 b.test 创建并保存了TLS配置",
      "处理域名 b.test.example 的证书",
      "域名 b.test.example 使用配置的证书文件: keys/b-cert.pem",
      "域名 b.test.example 使用配置的密钥文件: keys/b-key.pem",
      "证书和密钥文件均存在，尝试加载...",
      "成功加载证书和密钥: keys/b-cert.pem, keys/b-key.pem",
      "为域名 b.test.example 创建并保存了TLS配置",
      "成功加载至少一个证书，设置默认TLS配置",
  };
  // The whole log is compared, so its order is part of what is checked. For each domain the log
  // shows paths chosen, existence checked, load and store. The first success is announced as the
  // default, and the closing line comes once all domains are done.
  EXPECT_EQ(lines(), want);
}

TEST_F(CertificatesTest, DomainWithoutFilesGetsTheDefaultObject) {
  setup({"c.test", "a.test", "d.test"});
  writePair(issue("a.test"), "certs/a.test.pem", "certs/a.test.key");
  // d.test has a certificate but no key, and c.test has neither. Both fall back to the default.
  test::writePem(dir_ / "certs/d.test.pem", issue("d.test").chain());  // no key file
  ASSERT_TRUE(load());
  auto& tc = certs->perDomain;
  EXPECT_TRUE(logged("证书文件不存在: certs/c.test.pem"));
  EXPECT_TRUE(logged("密钥文件不存在: certs/d.test.key"));
  EXPECT_TRUE(logged("为域名 c.test 设置默认TLS配置"));
  EXPECT_TRUE(logged("为域名 d.test 设置默认TLS配置"));
  EXPECT_FALSE(logged("为域名 a.test 设置默认TLS配置"));
  // Domains without usable files share the default object itself, unlike loaded domains, which get
  // their own.
  EXPECT_EQ(tc["c.test"], certs->defaultConfig);  // the same object
  EXPECT_EQ(tc["d.test"], certs->defaultConfig);
  EXPECT_EQ(cn(certs->defaultConfig), "a.test");
}

TEST_F(CertificatesTest, OnlyTheGenericFiles) {
  setup({"a.test", "b.test"});
  // Only certs/cert.pem and certs/key.pem exist. They are tried once no domain has loaded, and
  // their certificate becomes the default for every domain.
  writePair(issue("generic.test"), "certs/cert.pem", "certs/key.pem");
  ASSERT_TRUE(load());
  for (const auto& msg :
       {"没有域名成功加载证书，尝试加载通用证书...", "检查通用证书文件: certs/cert.pem, certs/key.pem",
        "找到通用证书文件，尝试加载...", "成功加载通用证书", "成功加载至少一个证书，设置默认TLS配置",
        "为域名 a.test 设置默认TLS配置", "为域名 b.test 设置默认TLS配置"}) {
    EXPECT_TRUE(logged(msg)) << msg;
  }
  EXPECT_EQ(cn(certs->defaultConfig), "generic.test");
  EXPECT_EQ(certs->perDomain["a.test"], certs->defaultConfig);
  EXPECT_EQ(certs->perDomain["b.test"], certs->defaultConfig);
}

TEST_F(CertificatesTest, NothingAtAll) {
  setup({"a.test"});
  auto st = load();
  ASSERT_FALSE(st);
  // With neither domain files nor generic files, loading fails with this text and leaves the set
  // empty with no default.
  EXPECT_EQ(st.error().text(), "SSL证书加载失败: 未找到有效的证书，根据项目规则，禁止使用自签名证书");
  EXPECT_TRUE(certs->perDomain.empty());
  EXPECT_FALSE(certs->defaultConfig);
  std::vector<std::string> want = {
      "初始化TLS配置映射...",
      "尝试为 1 个域名加载证书...",
      "处理域名 a.test 的证书",
      "域名 a.test 未指定证书文件，使用默认路径: certs/a.test.pem",
      "域名 a.test 未指定密钥文件，使用默认路径: certs/a.test.key",
      "证书文件不存在: certs/a.test.pem",
      "没有域名成功加载证书，尝试加载通用证书...",
      "检查通用证书文件: certs/cert.pem, certs/key.pem",
      "通用证书文件不存在",
      "所有证书加载尝试均失败，SSL将被禁用",
  };
  EXPECT_EQ(lines(), want);
}

TEST_F(CertificatesTest, ExpiredCertificateIsSkippedThenGenericTried) {
  setup({"a.test"});
  // This certificate expired a day ago. It is rejected, so the domain counts as not loaded and the
  // generic files are tried.
  writePair(issue("a.test", -kDay), "certs/a.test.pem", "certs/a.test.key");
  writePair(issue("generic.test"), "certs/cert.pem", "certs/key.pem");
  ASSERT_TRUE(load());
  EXPECT_TRUE(loggedPrefix("警告: 证书 certs/a.test.pem 已过期! 过期时间: "));
  EXPECT_FALSE(logged("为域名 a.test 创建并保存了TLS配置"));
  EXPECT_EQ(cn(certs->defaultConfig), "generic.test");
  EXPECT_EQ(certs->perDomain["a.test"], certs->defaultConfig);
}

TEST_F(CertificatesTest, ExpiringSoonIsWarnedAndUsed) {
  setup({"a.test", "b.test"});
  // With 10 days and 5 hours left, the warning below says 10 days. b.test, with 31 days left,
  // draws no warning.
  auto soon = issue("a.test", 10 * kDay + 5h);
  writePair(soon, "certs/a.test.pem", "certs/a.test.key");
  writePair(issue("b.test", 31 * kDay), "certs/b.test.pem", "certs/b.test.key");
  ASSERT_TRUE(load());
  auto cert = x509KeyPair(soon.cert, soon.key);
  ASSERT_TRUE(cert);
  auto notAfter = (*cert)->notAfter();
  ASSERT_TRUE(notAfter);
  // The expected time is formatted in UTC from the certificate's own notAfter, so the check does
  // not depend on when the test runs.
  std::string when = formatPlain(Time::withOffset(*notAfter, 0, 0, "UTC"));
  EXPECT_TRUE(logged("警告: 证书 certs/a.test.pem 将在 10 天后过期! 过期时间: " + when));
  // The last ten characters show a zero offset and the zone name.
  EXPECT_EQ(when.substr(when.size() - 10), " +0000 UTC");
  EXPECT_FALSE(loggedPrefix("警告: 证书 certs/b.test.pem"));
  EXPECT_EQ(cn(certs->perDomain["a.test"]), "a.test");
  EXPECT_EQ(cn(certs->perDomain["b.test"]), "b.test");
}

TEST_F(CertificatesTest, CombinedFileWhoseKeyFileHoldsSomethingElse) {
  setup({"a.test", "b.test"});
  auto a = issue("a.test");
  // The certificate file holds both chain and key, while the key file holds an unrelated key. The
  // pair check fails, and the single-file fallback then succeeds.
  test::writePem(dir_ / "certs/a.test.pem", a.combined());
  test::writePem(dir_ / "certs/a.test.key", issue("other.test").key);
  // b.test: the certificate file has no key, so the combined attempt fails too.
  auto b = issue("b.test");
  test::writePem(dir_ / "certs/b.test.pem", b.chain());
  // The key file is not PEM, and the certificate file has no key. Both attempts fail, so b.test
  // falls back to the default.
  test::writePem(dir_ / "certs/b.test.key", "not a key\n");
  ASSERT_TRUE(load());
  EXPECT_TRUE(
      logged("无法加载证书密钥对 certs/a.test.pem 和 certs/a.test.key: "
             "tls: private key does not match public key"));
  EXPECT_TRUE(logged("尝试从单一PEM文件中读取: certs/a.test.pem"));
  EXPECT_TRUE(logged("成功从单一PEM文件加载证书和密钥"));
  EXPECT_EQ(cn(certs->perDomain["a.test"]), "a.test");
  EXPECT_TRUE(
      logged("无法加载证书密钥对 certs/b.test.pem 和 certs/b.test.key: "
             "tls: failed to find any PEM data in key input"));
  // The chain holds the leaf and one intermediate, which is why two CERTIFICATE blocks are listed
  // as skipped.
  EXPECT_TRUE(
      logged("从PEM数据创建X509密钥对失败: tls: failed to find PEM block with type ending in "
             "\"PRIVATE KEY\" in key input after skipping PEM blocks of the following types: "
             "[CERTIFICATE CERTIFICATE]"));
  EXPECT_EQ(certs->perDomain["b.test"], certs->defaultConfig);
}

TEST_F(CertificatesTest, UnreadableConfigurationSkipsEachDomain) {
  setup({"a.test"});
  // An unterminated section header makes config.ini unparsable. The per-domain step fails, but the
  // generic files still provide a default.
  test::writeFile(dir_ / "config.ini", "[domains\n");
  writePair(issue("generic.test"), "certs/cert.pem", "certs/key.pem");
  ASSERT_TRUE(load());
  EXPECT_TRUE(loggedPrefix("无法加载配置文件config.ini: "));
  EXPECT_EQ(cn(certs->defaultConfig), "generic.test");
}

class SNITest : public CertificatesTest {
 protected:
  // Loads a.test, which comes first and so becomes the default, and b.test. The log is then
  // cleared so each test sees only lookup and handshake lines.
  void SetUp() override {
    CertificatesTest::SetUp();
    setup({"a.test", "b.test"});
    writePair(issue("a.test"), "certs/a.test.pem", "certs/a.test.key");
    writePair(issue("b.test"), "certs/b.test.pem", "certs/b.test.key");
    ASSERT_TRUE(load());
    std::lock_guard lock(mu_);
    lines_.clear();
  }
};

TEST_F(SNITest, SelectionByExactName) {
  struct Case {
    std::string name;
    std::string cn;
    std::vector<std::string> log;
  } cases[] = {
      {"b.test", "b.test", {"SSL握手: 客户端请求服务器名称 b.test", "找到 b.test 的证书配置"}},
      {"B.Test", "a.test", {"SSL握手: 客户端请求服务器名称 B.Test", "未找到 B.Test 的证书，使用默认证书"}},
      {"", "a.test", {"SSL握手: 客户端请求服务器名称 "}},
      {"other.test", "a.test", {"SSL握手: 客户端请求服务器名称 other.test", "未找到 other.test 的证书，使用默认证书"}},
  };
  // Lookup is by exact name. A different case misses and gets the default, and an empty name logs
  // only the request line before getting the default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    auto cert = getCertificateByServerName(*certs, {c.name});
    ASSERT_TRUE(cert);
    EXPECT_EQ(test::commonName((*cert)->leaf()), c.cn);
    EXPECT_EQ(lines(), c.log);
  }
}

TEST_F(SNITest, HandshakesOnTheSMTPSConfiguration) {
  auto cfg = newSNIServerConfig(certs);
  ASSERT_TRUE(cfg);
  // The SNI configuration carries no certificate of its own. It picks one from certs on each
  // handshake.
  EXPECT_FALSE((*cfg)->certificate());
  testing::GreetServer server(*cfg);
  struct Case {
    std::string sni;
    std::string cn;
  } cases[] = {{"b.test", "b.test"}, {"B.TEST", "a.test"}, {"", "a.test"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sni);
    // A real OpenSSL handshake. The peer's common name shows which certificate was picked, and the
    // greeting line shows the connection works after it.
    auto res = testing::rawHandshake(server.port(), {.sni = c.sni});
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.peerCN, c.cn);
    EXPECT_EQ(res.line, "hello\r\n");
  }
}

TEST_F(SNITest, NoCertificateFailsTheHandshake) {
  // With the set emptied after loading, no default remains. The direct lookup and the handshake
  // fail with the same text.
  certs->perDomain.clear();
  certs->defaultConfig = nullptr;
  auto direct = getCertificateByServerName(*certs, {"a.test"});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), "未找到有效证书");
  auto cfg = newSNIServerConfig(certs);
  ASSERT_TRUE(cfg);
  testing::GreetServer server(*cfg);
  auto res = testing::rawHandshake(server.port(), {.sni = "a.test"});
  EXPECT_FALSE(res.ok);
  // The server records that its greeting stage failed, followed by the error text.
  EXPECT_EQ(server.outcome(0), "greet: 未找到有效证书");
}

}  // namespace
}  // namespace pw::tls
