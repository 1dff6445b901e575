// The outbound relay end to end: a real DNS server (dnsmasq, started here)
// answers MX and address records for test domains, and small SMTP receivers
// listen on port 25 of loopback addresses 127.0.0.2, 127.0.0.3, ...
//
// Port 25 needs root; without it the receivers and the relay use one other
// port for all addresses (the relay's port is a setting for this reason).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "dkim/dkim_signer.h"
#include "dnsmasq_server.h"
#include "net/socket.h"
#include "smtp/client/outbound_queue.h"
#include "smtp/client/relay.h"
#include "smtp/delivery/intake.h"
#include "smtp/delivery/smtp_backend.h"
#include "store/registry.h"
#include "support/dkim_support.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "test_receiver.h"
#include "tls/context.h"
#include "tls/keypair.h"

namespace pw::smtp {
namespace {

using Lines = std::vector<std::string>;

// Collects the messages of the log lines written while it lives.
class LogCapture {
 public:
  // Installs the observer that every log line passes through. Lines can arrive from queue threads,
  // so each append takes `mu_`, and only the message part is kept.
  LogCapture() {
    log::setObserver([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(messageOf(line));
    });
  }
  // Clears the observer so that nothing calls into this object once it is destroyed.
  ~LogCapture() { log::setObserver(nullptr); }

  // Returns a copy taken under the lock, so callers can scan it while other threads go on logging.
  Lines lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Matches whole messages exactly, not substrings.
  bool has(const std::string& message) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  // The lines that begin with `prefix`.
  Lines starting(const std::string& prefix) const {
    Lines out;
    for (auto& l : lines()) {
      // `rfind(prefix, 0)` can only match at position 0, so this is a plain starts-with test.
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  // "2006/01/02 15:04:05 relay.cpp:12: message\n" -> "message"
  static std::string messageOf(std::string_view line) {
    // The date "2006/01/02" fills positions 0 to 9 and its space is at 10. Searching from 11 finds
    // the space after the time, at 19, so the colons inside the time are never seen. The first ":
    // " after that, at 32 in the example, ends the "relay.cpp:12" tag, and the message starts at
    // 34. Later ": " inside the message are kept.
    auto afterTime = line.find(' ', 11);
    auto colon = line.find(": ", afterTime);
    // With no ": " the whole line is kept. Only one trailing '\n' is removed.
    std::string_view msg = colon == std::string_view::npos ? line : line.substr(colon + 2);
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    return std::string(msg);
  }

  // `mutable` so that the const readers can lock it.
  mutable std::mutex mu_;
  Lines lines_;
};

// Drops each CR that is directly followed by LF, so "a\r\nb" and "a\nb" compare equal. A lone CR
// is kept.
std::string unixLines(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// The CA is static, so every call issues from the same authority. The certificate names
// mx.tls.test, the MX host of tls.test. EXPECT is used rather than ASSERT because gtest's ASSERT
// macros need a void function.
tls::ServerConfigPtr receiverTls() {
  static test::TestCA ca;
  auto pem = ca.issue({.names = {"mx.tls.test"}});
  auto cert = tls::x509KeyPair(pem.chain(), pem.key);
  EXPECT_TRUE(cert) << cert.error().text();
  auto cfg = tls::newServerConfig(*cert);
  EXPECT_TRUE(cfg) << cfg.error().text();
  return *cfg;
}

class RelayTest : public testing::Test {
 protected:
  // Runs once for the whole suite. dnsmasq serves these records. a.test has one MX. two.test,
  // greet.test and refuse.test each have two MX at preferences 10 and 20. nomx.test has only an
  // address. dead.test points at an address with no listener. The q1 to q4 domains live in
  // 127.0.17.x, so the queue tests never meet the other receivers.
  static void SetUpTestSuite() {
    std::string why;
    dns_ = test::DnsmasqServer::start(
        {
            "--mx-host=a.test,mx.a.test,10",
            "--host-record=mx.a.test,127.0.0.2",
            "--mx-host=two.test,mx1.two.test,10",  // nobody listens on .3
            "--mx-host=two.test,mx2.two.test,20",
            "--host-record=mx1.two.test,127.0.0.3",
            "--host-record=mx2.two.test,127.0.0.4",
            "--host-record=nomx.test,127.0.0.5",  // no MX: the domain itself
            "--mx-host=tls.test,mx.tls.test,10",
            "--host-record=mx.tls.test,127.0.0.6",
            "--mx-host=dead.test,mx.dead.test,10",  // nobody listens on .7
            "--host-record=mx.dead.test,127.0.0.7",
            "--mx-host=greet.test,mx1.greet.test,10",  // greets with 554
            "--mx-host=greet.test,mx2.greet.test,20",
            "--host-record=mx1.greet.test,127.0.0.8",
            "--host-record=mx2.greet.test,127.0.0.10",
            "--mx-host=refuse.test,mx1.refuse.test,10",  // refuses RCPT
            "--mx-host=refuse.test,mx2.refuse.test,20",
            "--host-record=mx1.refuse.test,127.0.0.11",
            "--host-record=mx2.refuse.test,127.0.0.12",
            // The queue's receivers, apart from the others.
            "--mx-host=q1.test,mx.q1.test,10",
            "--host-record=mx.q1.test,127.0.17.2",
            "--mx-host=q2.test,mx.q2.test,10",
            "--host-record=mx.q2.test,127.0.17.3",
            "--mx-host=q3.test,mx.q3.test,10",
            "--host-record=mx.q3.test,127.0.17.4",
            "--mx-host=q4.test,mx.q4.test,10",
            "--host-record=mx.q4.test,127.0.17.5",
        },
        why);
    // Without DNS, `why_` keeps the reason and every test skips in `SetUp`.
    if (!dns_) {
      why_ = why;
      return;
    }
    // This probes whether port 25 can be bound. If it can, all receivers and the relay use 25.
    auto ln = net::listenTCP4("127.0.0.2:25");
    if (ln) {
      port_ = 25;
      return;
    }
    // Port 0 lets the system pick a free port. That single port is then used on every loopback
    // address.
    auto any = net::listenTCP4("127.0.0.2:0");
    if (!any) {
      why_ = "cannot listen on loopback: " + any.error().text();
      // Dropping the DNS server makes `SetUp` skip every test, with `why_` as the reason.
      dns_.reset();
      return;
    }
    port_ = (*any)->port();
    std::cerr << "note: port 25 is not available (" << ln.error().text() << "); the receivers use port " << port_
              << "\n";
  }
  static void TearDownTestSuite() { dns_.reset(); }

  // The skip comes before the capture is made. Each test gets a fresh `LogCapture`, so it sees
  // only its own log lines.
  void SetUp() override {
    if (!dns_) GTEST_SKIP() << "relay test skipped: " << why_;
    capture_ = std::make_unique<LogCapture>();
  }
  void TearDown() override { capture_.reset(); }

  // Returns nullptr when the receiver cannot start, which is why callers `ASSERT_TRUE` the result.
  std::unique_ptr<test::TestReceiver> receiver(const std::string& ip, test::ReceiverOptions opts = {}) {
    auto r = test::TestReceiver::start(ip + ":" + std::to_string(port_), std::move(opts));
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : nullptr;
  }
  // The relay dials `port_` and resolves names through the test dnsmasq, not the system resolver.
  RelaySettings settings() const {
    RelaySettings s;
    s.port = port_;
    s.dns.servers = dns_->server();
    return s;
  }
  // The "host:port" text that the relay logs for each connection attempt.
  std::string target(const std::string& host) const { return host + ":" + std::to_string(port_); }

  // What one delivery pass of the queue does: the sender check, then one
  // deliverToDomain per domain; fails when nobody got the message.
  Status relay(const std::string& from, const Lines& to, std::string_view data, const std::string& authUser) {
    // A sender refusal returns before any lookup or connection is made.
    if (auto ok = checkRelaySender(from, authUser, *users_); !ok) return ok;
    std::map<std::string, Lines> byDomain;
    // Recipients are grouped per domain in a `std::map`, so domains are tried in sorted order and
    // each domain gets one `deliverToDomain` call.
    for (const auto& r : to) byDomain[recipientDomain(r)].push_back(r);
    std::size_t delivered = 0;
    for (const auto& [domain, rcpts] : byDomain) {
      // The greeting name is the part of the sender after '@'. This point is only reached after
      // `checkRelaySender` has accepted the sender.
      for (const auto& o : deliverToDomain(from, rcpts, domain, data, from.substr(from.find('@') + 1), settings())) {
        if (o.kind == RecipientOutcome::Kind::Delivered) ++delivered;
      }
    }
    // Partial delivery counts as success. Only zero `Delivered` outcomes over all domains fails.
    if (delivered == 0) return fail("所有外部收件人发送失败");
    return {};
  }

  // A started queue in `dir`/queue that retries every second and gives up
  // after `lifetime`; bounces go to `bounces` (when given).
  std::shared_ptr<OutboundQueue> startQueue(const test::TempDir& dir, std::vector<std::string>* bounces,
                                            std::chrono::seconds lifetime = std::chrono::hours(1)) {
    // The single retry interval of one second keeps retry tests short.
    QueueSettings qs;
    qs.dir = (dir.path() / "queue").string();
    qs.retryIntervals = {std::chrono::seconds(1)};
    qs.lifetime = lifetime;
    qs.relay = settings();
    // The bounce callback runs on the queue's thread, so it appends under `bounceMu_`. With
    // `bounces` null, bounces are dropped but still reported as handled.
    auto q = std::make_shared<OutboundQueue>(qs, [this, bounces](const std::string&, std::string_view message) {
      std::lock_guard lock(bounceMu_);
      if (bounces != nullptr) bounces->emplace_back(message);
      return Status{};
    });
    // `open` comes before `start`, so the queue loads its directory before it begins delivering.
    auto opened = q->open();
    EXPECT_TRUE(opened) << opened.error().text();
    q->start();
    return q;
  }
  // Copies under the same lock that the bounce callback takes.
  std::vector<std::string> bouncesOf(const std::vector<std::string>& bounces) {
    std::lock_guard lock(bounceMu_);
    return bounces;
  }

  // Static, so one DNS server, skip reason and port serve the whole suite.
  static std::unique_ptr<test::DnsmasqServer> dns_;
  static std::string why_;
  std::mutex bounceMu_;
  static int port_;
  // One local domain, a.local, with two users. `relay()` checks senders against it and sessions
  // log in against it.
  const std::shared_ptr<const auth::UserTable> users_ = std::make_shared<const auth::UserTable>(
      auth::UserTable::Domains{{"a.local", {{"alice", "alice-password"}, {"bob", "bob-password"}}}});
  std::unique_ptr<LogCapture> capture_;
};

std::unique_ptr<test::DnsmasqServer> RelayTest::dns_;
std::string RelayTest::why_;
int RelayTest::port_ = 25;

// Sends an authenticated local sender's message to a.test's single exchanger and checks the
// envelope, line ends, dot-stuffing and log.
TEST_F(RelayTest, AuthenticatedLocalSenderReachesTheExchanger) {
  auto rx = receiver("127.0.0.2");
  ASSERT_TRUE(rx);
  // The message mixes LF and CRLF line ends and carries 8-bit text.
  std::string data = "From: alice@a.local\nTo: bob@a.test\r\nSubject: =?UTF-8?B?5rWL6K+V?=\n\n";
  // Includes a line that starts with a dot, a line that is only a dot, and no line end at the end.
  data += "正文 8-bit text\n.a line with a leading dot\r\n.\nlast line without end";
  // About 3000 extra lines make the message much larger than one small write.
  for (int i = 0; i < 3000; ++i) data += "\nfiller line " + std::to_string(i) + " of a larger message";

  auto st = relay("alice@a.local", {"bob@a.test"}, data, "alice@a.local");
  ASSERT_TRUE(st) << st.error().text();

  auto msgs = rx->messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& m = msgs[0];
  // The EHLO name is the sender's domain. The message is sent in clear because this receiver does
  // not offer STARTTLS.
  EXPECT_EQ(m.helo, "EHLO a.local");
  EXPECT_EQ(m.mailLine, "MAIL FROM:<alice@a.local> BODY=8BITMIME");
  EXPECT_EQ(m.rcpts, Lines{"bob@a.test"});
  EXPECT_FALSE(m.tls);
  // The same bytes, every line end now CR LF, and the end of the last line.
  EXPECT_EQ(unixLines(m.data), unixLines(data) + "\n");
  EXPECT_EQ(m.data.find("\n"), m.data.find("\r\n") + 1);
  // Equal counts of CR and LF, together with the first LF sitting right after a CR, show that
  // every line end went out as CR LF.
  EXPECT_EQ(std::count(m.data.begin(), m.data.end(), '\n'), std::count(m.data.begin(), m.data.end(), '\r'));
  // On the wire, each line that starts with a dot gained a second dot, including the line that was
  // only ".". The receiver strips one dot again for `data`.
  EXPECT_NE(m.wire.find("\r\n..a line with a leading dot\r\n..\r\n"), std::string::npos);

  // The exact log of a successful relay: the sender check, the attempt at the MX target, the note
  // that the remote server needs no login, and the success line.
  EXPECT_EQ(capture_->lines(), (Lines{
                                   "[SMTP] 验证成功: 本地用户 alice@a.local 允许中继",
                                   "[SMTP中继] 尝试连接到MX服务器: " + target("mx.a.test"),
                                   "[SMTP中继] 外部服务器不需要认证，直接发送邮件",
                                   "[SMTP中继] 邮件成功发送到: bob@a.test",
                               }));
}

// The whole message in one read, then the end of the data.
class OneShotReader : public DataReader {
 public:
  // Feeds `SmtpSession::Data` the whole message in its first read.
  explicit OneShotReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // Every read after the first reports end of data with an Eof error.
    if (done_) return fail(Error(kEndOfData, ErrorKind::Eof));
    done_ = true;
    std::copy(data_.begin(), data_.end(), buf.begin());
    return data_.size();
  }

 private:
  std::string data_;
  bool done_ = false;
};

// Goes through `SmtpSession` and the queue. The relayed copy must start with a Received field
// built from the client's HELO name, the client IP and the local name, and must end with the
// message bytes unchanged.
TEST_F(RelayTest, RelayedCopyCarriesTheReceivedFieldOnly) {
  auto rx = receiver("127.0.0.2");
  ASSERT_TRUE(rx);
  test::TempDir dir;
  store::Registry registry((dir.path() / "maildata").string());
  // No bounce list, since this delivery is expected to succeed.
  auto queue = startQueue(dir, nullptr);
  const DeliverySettings delivery{
      .users = users_, .throttle = nullptr, .relayEnabled = true, .relay = settings(), .queue = queue};
  SmtpSession s("192.0.2.7:41000", registry, delivery, true);
  s.Hello("client.example", true, "mx.a.local");
  ASSERT_TRUE(s.AuthPlain("alice", "alice-password").has_value());
  ASSERT_TRUE(s.Mail("alice@a.local", {}).has_value());
  ASSERT_TRUE(s.Rcpt("bob@a.test").has_value());
  const std::string msg = "Subject: out\r\n\r\nbody\r\n";
  OneShotReader reader(msg);
  ASSERT_TRUE(s.Data(reader).has_value());
  // Delivery happens on the queue's thread, so the test waits for the queue to drain before
  // reading the receiver.
  ASSERT_TRUE(queue->waitUntilEmpty(std::chrono::seconds(30)));

  auto msgs = rx->messages();
  ASSERT_EQ(msgs.size(), 1u);
  const std::string& data = msgs[0].data;
  EXPECT_TRUE(data.starts_with(
      "Received: from client.example ([192.0.2.7])\r\n\tby mx.a.local with ESMTPSA\r\n\tfor <bob@a.test>; "))
      << data;
  // Ending with exactly the message shows the Received field is the only text added in front of
  // it.
  EXPECT_TRUE(data.ends_with("\r\n" + msg)) << data;
  EXPECT_EQ(data.find("Return-Path"), std::string::npos);
  // The login credentials must not leak into the relayed copy.
  EXPECT_EQ(data.find("password"), std::string::npos);
}

// The queued copy of a sender whose domain has a key is signed and verifies
// when it arrives; the local copy of the same message, and the mail of a
// domain without a key, are not signed.
TEST_F(RelayTest, RelayedCopyIsSignedWithTheSenderDomainsKey) {
  auto rx = receiver("127.0.0.2");
  ASSERT_TRUE(rx);
  test::TempDir dir;
  store::Registry registry((dir.path() / "maildata").string());
  // An Ed25519 key, registered below for a.local only.
  auto key = dkim::parsePrivateKey(test::newKeyPem("ED25519"));
  ASSERT_TRUE(key);
  auto keys = std::make_shared<dkim::KeySet>();
  keys->add({"a.local", "postwick", *key});
  const auto users = std::make_shared<const auth::UserTable>(
      auth::UserTable::Domains{{"a.local", {{"alice", "alice-password"}}}, {"b.local", {{"carol", "carol-password"}}}});
  auto queue = startQueue(dir, nullptr);
  const DeliverySettings delivery{
      .users = users, .relayEnabled = true, .relay = settings(), .queue = queue, .dkim = keys};
  const std::string msg = "From: Alice <alice@a.local>\r\nTo: bob@a.test\r\nSubject: signed\r\n\r\nbody\r\n";
  // The first sender also has a local recipient, so the same message is stored locally as well.
  // The second sender is from the domain without a key.
  for (const auto& [sender, password, rcpts] :
       {std::tuple{"alice@a.local", "alice-password", Lines{"bob@a.test", "alice@a.local"}},
        std::tuple{"carol@b.local", "carol-password", Lines{"bob@a.test"}}}) {
    SmtpSession s("192.0.2.7:41000", registry, delivery, true);
    s.Hello("client.example", true, "mx.a.local");
    ASSERT_TRUE(s.AuthPlain(sender, password).has_value());
    ASSERT_TRUE(s.Mail(sender, {}).has_value());
    for (const auto& r : rcpts) ASSERT_TRUE(s.Rcpt(r).has_value());
    OneShotReader reader(msg);
    ASSERT_TRUE(s.Data(reader).has_value());
    // Waiting for the queue to drain on each pass fixes the arrival order: `msgs[0]` is from
    // a.local and `msgs[1]` from b.local.
    ASSERT_TRUE(queue->waitUntilEmpty(std::chrono::seconds(30)));
  }

  auto msgs = rx->messages();
  ASSERT_EQ(msgs.size(), 2u);
  const std::string& signedCopy = msgs[0].data;
  // The signature field must be the first line of the relayed copy.
  ASSERT_TRUE(signedCopy.starts_with("DKIM-Signature: v=1; a=ed25519-sha256;")) << signedCopy;
  EXPECT_TRUE(signedCopy.ends_with("\r\n" + msg));
  // The verifier gets the public record derived from the same key.
  auto record = dkim::publicKeyRecord(*key);
  ASSERT_TRUE(record);
  std::string detail;
  EXPECT_EQ(test::dkimVerify(signedCopy, *record, &detail), test::DkimVerdict::Pass) << detail << signedCopy;
  EXPECT_TRUE(msgs[1].data.starts_with("Received: ")) << msgs[1].data;  // b.local has no key
  EXPECT_EQ(msgs[1].data.find("DKIM-Signature"), std::string::npos);

  // Scans the local store for files under a ".raw/" directory. None may carry a signature, and at
  // least one must exist so that the check is not empty.
  std::size_t localFiles = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir.path() / "maildata")) {
    if (!f.is_regular_file() || f.path().string().find(".raw/") == std::string::npos) continue;
    ++localFiles;
    EXPECT_EQ(test::readFile(f.path()).find("DKIM-Signature"), std::string::npos) << f.path();
  }
  EXPECT_GT(localFiles, 0u);
}

// Each case lists the sender, the logged-in user, the expected error text and the one expected log
// line. The cases cover no login, a different user, a user differing only in case, a foreign
// sender domain, an empty sender, a sender without '@' or with two, and unknown users. A matching
// name in another case is still refused.
TEST_F(RelayTest, SendersThatMayNotRelaySendNothing) {
  auto rx = receiver("127.0.0.2");
  ASSERT_TRUE(rx);
  struct Case {
    std::string from, authUser, error, log;
  } cases[] = {
      {"alice@a.local", "", "发件人 alice@a.local 未经身份验证，不允许中继",
       "[SMTP] 拒绝中继: 发件人 alice@a.local 未经身份验证"},
      {"alice@a.local", "bob@a.local", "发件人 alice@a.local 与已认证用户 bob@a.local 不一致，不允许中继",
       "[SMTP] 拒绝中继: 发件人 alice@a.local 与已认证用户 bob@a.local 不一致"},
      {"alice@a.local", "Alice@a.local", "发件人 alice@a.local 与已认证用户 Alice@a.local 不一致，不允许中继",
       "[SMTP] 拒绝中继: 发件人 alice@a.local 与已认证用户 Alice@a.local 不一致"},
      {"someone@ext.test", "alice@a.local", "发件人域名 ext.test 不是本地配置的域名",
       "[SMTP] 拒绝中继: 发件人域名 ext.test 不是本地配置的域名"},
      {"", "alice@a.local", "中继服务需要有效的发件人", "[SMTP] 检测到空发件人，邮件中继服务需要有效的发件人"},
      {"alice", "alice@a.local", "无效的发件人格式：alice", "[SMTP] 警告: 发件人格式无效: alice，拒绝中继"},
      {"alice@a.local@a.local", "alice@a.local", "无效的发件人格式：alice@a.local@a.local",
       "[SMTP] 警告: 发件人格式无效: alice@a.local@a.local，拒绝中继"},
      {"carol@a.local", "carol@a.local", "用户 carol 在域名 a.local 中不存在",
       "[SMTP] 拒绝中继: 用户 carol 在域名 a.local 中不存在"},
      {"Alice@a.local", "Alice@a.local", "用户 Alice 在域名 a.local 中不存在",
       "[SMTP] 拒绝中继: 用户 Alice 在域名 a.local 中不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " / " + c.authUser);
    // A capture of its own per case, so each case checks exactly one log line.
    LogCapture capture;
    auto st = relay(c.from, {"bob@a.test"}, "Subject: x\r\n\r\nhi\r\n", c.authUser);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(capture.lines(), (Lines{c.log}));
  }
  // Zero connections shows that no refused sender reached the network.
  EXPECT_EQ(rx->connections(), 0);
}

TEST_F(RelayTest, FirstExchangerRefusesTheConnectionSecondTakesTheMessage) {
  auto rx = receiver("127.0.0.4");
  ASSERT_TRUE(rx);
  auto st = relay("alice@a.local", {"carol@two.test"}, "Subject: x\r\n\r\nhi\r\n", "alice@a.local");
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(rx->messages().size(), 1u);
  // Exactly two attempts, in preference order.
  EXPECT_EQ(capture_->starting("[SMTP中继] 尝试连接到MX服务器: "),
            (Lines{"[SMTP中继] 尝试连接到MX服务器: " + target("mx1.two.test"),
                   "[SMTP中继] 尝试连接到MX服务器: " + target("mx2.two.test")}));
  EXPECT_TRUE(capture_->has("[SMTP中继] 连接到 " + target("mx1.two.test") + " 失败: dial tcp " + target("127.0.0.3") +
                            ": connect: connection refused"));
  EXPECT_TRUE(capture_->has("[SMTP中继] 邮件成功发送到: carol@two.test"));
}

// A 554 greeting fails while the client is being set up, and that failure moves the relay on to
// the next exchanger.
TEST_F(RelayTest, FailedGreetingMovesToTheNextExchanger) {
  auto bad = receiver("127.0.0.8", {.greeting = "554 5.3.2 not accepting mail"});
  auto good = receiver("127.0.0.10");
  ASSERT_TRUE(bad && good);
  auto st = relay("alice@a.local", {"dave@greet.test"}, "hi\r\n", "alice@a.local");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(capture_->has("[SMTP中继] 创建SMTP客户端失败: 554 5.3.2 not accepting mail"));
  EXPECT_EQ(bad->messages().size(), 0u);
  EXPECT_EQ(good->messages().size(), 1u);
}

// Once a session is established, a 550 on RCPT ends the domain. The second exchanger is never
// contacted, so the relay reports total failure.
TEST_F(RelayTest, LaterFailureDoesNotMoveToTheNextExchanger) {
  auto refusing = receiver("127.0.0.11", {.rcptCode = 550});
  auto other = receiver("127.0.0.12");
  ASSERT_TRUE(refusing && other);
  auto st = relay("alice@a.local", {"erin@refuse.test"}, "hi\r\n", "alice@a.local");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "所有外部收件人发送失败");
  EXPECT_TRUE(capture_->has("[SMTP中继] RCPT TO命令失败: 550 5.1.1 recipient refused"));
  EXPECT_EQ(refusing->connections(), 1);
  EXPECT_EQ(other->connections(), 0);
}

// The receiver stores nothing when `dataEndCode` is not 250. The relay does not count the
// recipient as delivered, and the DATA-end failure is the last log line.
TEST_F(RelayTest, RefusedMessageIsNotCounted) {
  auto rx = receiver("127.0.0.2", {.dataEndCode = 554});
  ASSERT_TRUE(rx);
  auto st = relay("alice@a.local", {"bob@a.test"}, "hi\r\n", "alice@a.local");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "所有外部收件人发送失败");
  EXPECT_EQ(capture_->lines().back(), "[SMTP中继] 结束DATA命令失败: 554 5.6.0 rejected");
}

TEST_F(RelayTest, DomainWithoutMXButWithAnAddress) {
  auto rx = receiver("127.0.0.5");
  ASSERT_TRUE(rx);
  auto st = relay("bob@a.local", {"frank@nomx.test"}, "hi\r\n", "bob@a.local");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(rx->messages().size(), 1u);
  auto lines = capture_->lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "[SMTP中继] 无法查询域名 nomx.test 的MX记录: lookup nomx.test: no MX records，尝试直接使用域名");
  EXPECT_EQ(lines[2], "[SMTP中继] 找到A记录: [127.0.0.5]");
  EXPECT_EQ(lines[3], "[SMTP中继] 尝试连接到MX服务器: " + target("nomx.test"));
}

// The receiver offers STARTTLS because it has a TLS config. The relay upgrades, sends the
// recipient's domain as the server name, and the data arrives unchanged.
TEST_F(RelayTest, ReceiverOfferingStartTlsGetsTheMessageOverTls) {
  auto rx = receiver("127.0.0.6", {.tls = receiverTls()});
  ASSERT_TRUE(rx);
  auto st = relay("alice@a.local", {"gina@tls.test"}, "Subject: secret\r\n\r\nhi\r\n", "alice@a.local");
  ASSERT_TRUE(st) << st.error().text();
  auto msgs = rx->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].tls);
  EXPECT_EQ(msgs[0].serverName, "tls.test");  // the recipient's domain, not the MX host
  EXPECT_EQ(msgs[0].data, "Subject: secret\r\n\r\nhi\r\n");
  EXPECT_TRUE(capture_->has("[SMTP中继] STARTTLS成功，已升级为加密连接"));
}

// missing.test has no records at all, and dead.test has no listener. One delivered recipient out
// of three still makes the whole relay succeed.
TEST_F(RelayTest, ThreeRecipientsOneReachable) {
  auto rx = receiver("127.0.0.2");
  ASSERT_TRUE(rx);
  auto st = relay("alice@a.local", {"x@missing.test", "bob@a.test", "y@dead.test"}, "hi\r\n", "alice@a.local");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(rx->messages().size(), 1u);
  for (const char* l : {
           "[SMTP中继] 无法查询域名 missing.test 的MX记录: lookup missing.test: no such host，尝试直接使用域名",
           "[SMTP中继] 域名解析失败: lookup missing.test: no such host，尝试直接使用域名",
           "[SMTP中继] 无法连接到任何 missing.test 的邮件服务器",
           "[SMTP中继] 无法连接到任何 dead.test 的邮件服务器",
       }) {
    EXPECT_TRUE(capture_->has(l)) << l;
  }
  // For missing.test, the fallback dial to the domain itself fails on the name lookup.
  EXPECT_TRUE(capture_->has("[SMTP中继] 连接到 " + target("missing.test") +
                            " 失败: dial tcp: lookup missing.test: no such host"));
}

// Calls `deliverToDomain` directly. `rcptFailFirst = 1` refuses only the first RCPT, with 550. All
// three recipients share one connection, and the outcomes come back in input order.
TEST_F(RelayTest, OneConnectionPerDomainWithSeveralRecipients) {
  auto rx = receiver("127.0.0.2", {.rcptFailFirst = 1, .rcptFailCode = 550});
  ASSERT_TRUE(rx);
  const auto out = deliverToDomain("alice@a.local", {"bob@a.test", "carol@a.test", "dan@a.test"}, "a.test", "hi\r\n",
                                   "a.local", settings());
  EXPECT_EQ(rx->connections(), 1);
  auto msgs = rx->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rcpts, (Lines{"carol@a.test", "dan@a.test"}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].kind, RecipientOutcome::Kind::Permanent);
  // The remote reply is kept verbatim in the outcome.
  EXPECT_EQ(out[0].reply, "550 5.1.1 recipient refused");
  EXPECT_EQ(out[1].kind, RecipientOutcome::Kind::Delivered);
  EXPECT_EQ(out[2].kind, RecipientOutcome::Kind::Delivered);
}

// The only domain's exchanger has no listener, so nobody gets the message and the relay fails.
TEST_F(RelayTest, NobodyReachableIsAnError) {
  auto st = relay("alice@a.local", {"y@dead.test"}, "hi\r\n", "alice@a.local");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "所有外部收件人发送失败");
  EXPECT_EQ(capture_->lines().back(), "[SMTP中继] 无法连接到任何 dead.test 的邮件服务器");
}

// The outbound queue over the same DNS and receivers.

TEST_F(RelayTest, QueueRetriesATemporaryRefusalUntilAccepted) {
  // The first two RCPTs, one per connection, get 451. The third try, about two seconds later at
  // one-second retries, is accepted. That makes three connections, two deferral lines, no bounce
  // and an empty queue directory.
  auto rx = receiver("127.0.17.2", {.rcptFailFirst = 2, .rcptFailCode = 451});
  ASSERT_TRUE(rx);
  test::TempDir dir;
  std::vector<std::string> bounces;
  auto q = startQueue(dir, &bounces);
  // The returned ID appears in every queue log line for this message.
  auto id = q->enqueue("alice@a.local", {"bob@q1.test"}, "Subject: retried\r\n\r\nhi\r\n");
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(q->waitUntilEmpty(std::chrono::seconds(60)));
  auto msgs = rx->messages();
  ASSERT_EQ(msgs.size(), 1u);  // delivered once, on the third try
  EXPECT_EQ(msgs[0].rcpts, Lines{"bob@q1.test"});
  EXPECT_EQ(rx->connections(), 3);
  EXPECT_EQ(capture_
                ->starting("[SMTP中继] 邮件延迟投递: ID=" + *id +
                           ", 收件人=bob@q1.test, 远程回复=451 4.7.1 try "
                           "again later, 下次尝试=")
                .size(),
            2u);
  EXPECT_TRUE(capture_->has("[SMTP中继] 邮件已移出发送队列: ID=" + *id));
  EXPECT_TRUE(bouncesOf(bounces).empty());
  // An empty queue directory shows that both the message and its envelope were removed after
  // delivery.
  EXPECT_TRUE(fs::listDir((dir.path() / "queue").string())->empty());
}

TEST_F(RelayTest, QueueBouncesAPermanentRefusalIntoTheSendersMailbox) {
  // A permanent 550 gets no second try and is turned into a bounce.
  auto rx = receiver("127.0.17.3", {.rcptCode = 550});
  ASSERT_TRUE(rx);
  test::TempDir dir;
  store::Registry registry((dir.path() / "maildata").string());
  QueueSettings qs;
  qs.dir = (dir.path() / "queue").string();
  qs.relay = settings();
  // Bounces go through `deliverBounce` into the sender's local mailbox, not into a list.
  OutboundQueue q(qs, [&](const std::string& sender, std::string_view message) {
    return deliverBounce(registry, *users_, sender, message);
  });
  ASSERT_TRUE(q.open());
  q.start();
  auto id = q.enqueue("alice@a.local", {"carol@q2.test"}, "Subject: refused\r\nFrom: alice@a.local\r\n\r\nhi\r\n");
  ASSERT_TRUE(id);
  ASSERT_TRUE(q.waitUntilEmpty(std::chrono::seconds(30)));
  EXPECT_EQ(rx->connections(), 1);  // no second try

  auto mailbox = registry.find("alice@a.local");
  ASSERT_TRUE(mailbox);
  auto emails = mailbox->GetEmails();
  ASSERT_EQ(emails.size(), 1u);
  auto raw = emails[0]->rawData();
  ASSERT_TRUE(raw);
  // The bounce has an empty Return-Path and comes from MAILER-DAEMON at the sender's domain.
  EXPECT_TRUE(raw->starts_with("Return-Path: <>\r\nFrom: MAILER-DAEMON@a.local\r\n")) << *raw;
  // The per-recipient report carries the failed address, status 5.1.1 and the remote reply.
  EXPECT_NE(raw->find("Final-Recipient: rfc822; carol@q2.test\r\nAction: failed\r\nStatus: 5.1.1\r\n"
                      "Diagnostic-Code: smtp; 550 5.1.1 recipient refused\r\n"),
            std::string::npos)
      << *raw;
  EXPECT_NE(raw->find("Subject: refused\r\n"), std::string::npos);  // the original's header
  EXPECT_TRUE(capture_->has("[SMTP中继] 已退信: ID=" + *id +
                            ", 发件人=alice@a.local, 收件人=carol@q2.test, 原因=550 5.1.1 recipient refused"));
}

// The receiver always answers 451, retries come each second, and the lifetime is three seconds.
// The queue gives up with one bounce of status 4.4.7 that quotes the last remote reply.
TEST_F(RelayTest, QueueGivesUpAtTheEndOfTheLifetime) {
  auto rx = receiver("127.0.17.4", {.rcptCode = 451});
  ASSERT_TRUE(rx);
  test::TempDir dir;
  std::vector<std::string> bounces;
  auto q = startQueue(dir, &bounces, std::chrono::seconds(3));
  auto id = q->enqueue("alice@a.local", {"dave@q3.test"}, "hi\r\n");
  ASSERT_TRUE(id);
  ASSERT_TRUE(q->waitUntilEmpty(std::chrono::seconds(60)));
  // At least two tries must fit within the lifetime.
  const int tries = rx->connections();
  EXPECT_GE(tries, 2);
  auto got = bouncesOf(bounces);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("Final-Recipient: rfc822; dave@q3.test\r\nAction: failed\r\nStatus: 4.4.7\r\n"
                        "Diagnostic-Code: smtp; 451 4.7.1 try again later\r\n"),
            std::string::npos);
  EXPECT_EQ(capture_->starting("[SMTP中继] 警告: 邮件在发送队列中过期: ID=" + *id).size(), 1u);
  // Given up: no further tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(rx->connections(), tries);
}

TEST_F(RelayTest, QueueResumesWhatWaitedAtTheLastStop) {
  test::TempDir dir;
  std::string id;
  {
    auto q = startQueue(dir, nullptr);
    auto queued = q->enqueue("alice@a.local", {"erin@q4.test", "fay@q4.test"}, "Subject: later\r\n\r\nhi\r\n");
    ASSERT_TRUE(queued);
    id = *queued;
    // Nobody listens yet: the first attempt is deferred.
    for (int i = 0; i < 100 && capture_->starting("[SMTP中继] 邮件延迟投递: ID=" + id).size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Stops with the message still queued, so the next queue must pick it up from disk.
    q->stop();
    EXPECT_EQ(q->size(), 1u);
  }
  // An interrupted write and a message whose envelope never came are
  // cleaned up; a damaged envelope is set aside.
  const std::string qdir = (dir.path() / "queue").string();
  // A message file with no envelope.
  test::writeFile(qdir + "/abc.eml", "never acknowledged");
  // A message whose envelope below cannot be parsed.
  test::writeFile(qdir + "/bad.eml", "kept");
  test::writeFile(qdir + "/bad.envelope", "postwick-queue 1\nid bad\n");
  // A leftover temporary envelope of the queued message.
  test::writeFile(qdir + "/" + id + ".envelope.tmp-0123456789abcdef", "partial");

  auto rx = receiver("127.0.17.5");
  ASSERT_TRUE(rx);
  // A second queue over the same directory reloads what the first one left.
  auto q = startQueue(dir, nullptr);
  ASSERT_TRUE(q->waitUntilEmpty(std::chrono::seconds(60)));
  auto msgs = rx->messages();
  // Both recipients of the resumed message go in one transaction.
  ASSERT_EQ(msgs.size(), 1u);  // both recipients, one transaction, once
  EXPECT_EQ(msgs[0].rcpts, (Lines{"erin@q4.test", "fay@q4.test"}));
  auto left = *fs::listDir(qdir);
  std::sort(left.begin(), left.end());
  // The stray files are removed, and only the damaged pair remains, renamed with ".damaged".
  EXPECT_EQ(left, (Lines{"bad.eml.damaged", "bad.envelope.damaged"}));
  EXPECT_EQ(capture_->starting("[SMTP中继] 错误: 发送队列信封文件损坏: " + qdir + "/bad.envelope: ").size(), 1u);
}

// Relay checks at RCPT time. Relaying turned off, no login, and a sender other than the logged-in
// user each get 550 with 5.7.1 text. A local recipient in the same session is still accepted.
TEST_F(RelayTest, RcptRefusesWhatWillNotBeRelayed) {
  test::TempDir dir;
  store::Registry registry((dir.path() / "maildata").string());
  const DeliverySettings on{
      .users = users_, .throttle = nullptr, .relayEnabled = true, .relay = settings(), .queue = nullptr};
  const DeliverySettings off{
      .users = users_, .throttle = nullptr, .relayEnabled = false, .relay = settings(), .queue = nullptr};
  struct Case {
    const char* name;
    const DeliverySettings* settings;
    bool login;
    std::string from;
    std::string error;
  } cases[] = {
      {"relaying off", &off, true, "alice@a.local", "5.7.1 邮件中继服务未启用，不接受外部收件人 <bob@a.test>"},
      {"no login", &on, false, "alice@a.local", "5.7.1 发件人 alice@a.local 未经身份验证，不允许中继"},
      {"another sender", &on, true, "bob@a.local",
       "5.7.1 发件人 bob@a.local 与已认证用户 alice@a.local 不一致，不允许中继"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per case.
    SmtpSession s("192.0.2.7:41000", registry, *c.settings);
    if (c.login) {
      ASSERT_TRUE(s.AuthPlain("alice", "alice-password").has_value());
    }
    ASSERT_TRUE(s.Mail(c.from, {}).has_value());
    auto st = s.Rcpt("bob@a.test");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), 550);
    EXPECT_EQ(st.error().text(), c.error);
    // Local recipients are unaffected.
    EXPECT_TRUE(s.Rcpt("bob@a.local").has_value());
    // Only the local recipient was added to the session's recipient list.
    EXPECT_EQ(s.to(), Lines{"bob@a.local"});
  }
}

}  // namespace
}  // namespace pw::smtp
