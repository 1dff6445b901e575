// Logins over SMTP AUTH, POP3 USER/PASS and IMAP LOGIN, one table for all
// three: hashed passwords, the failed-login throttle that the three share
// (with a test clock; delays recorded, not slept), and logins refused on
// connections without TLS. Each service runs over loopback against the real
// backends; clients come from several 127.0.0.0/8 addresses.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/user_table.h"
#include "base/base64.h"
#include "imap/engine/listener.h"
#include "imap/service/imap_backend.h"
#include "net/socket.h"
#include "pop3/pop3_harness.h"
#include "protocol/imap/service_client.h"
#include "protocol/smtp/harness.h"
#include "smtp/delivery/smtp_backend.h"
#include "support/log_capture.h"
#include "support/net_pair.h"
#include "support/test_throttle.h"

namespace pw::test {
namespace {

using namespace std::chrono_literals;

// Hashes of "s3cret-pass", one per method, and a clear-text user.
const auth::UserTable::Domains kUsers = {
    {"example.com",
     {
         {"yes", "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$hH9t.De3gP.pnFvXorO68FY18txblfw/wfrPDmlG1q9"},
         {"sha512",
          "$6$saltsalt$mWAMOREZDFRtyHQ/2l8CD1gheYC8Wm6zTIcP0g42M246F8eQECl5qGwamlcNGcl3UY4OZG46cuFMLoDjQLhoj0"},
         {"sha256", "$5$saltsalt$Z5kHLD/i4.Y07DROF7t7YFdMscWmjqffz0X4jMJdTx8"},
         {"bcrypt", "$2b$04$abcdefghijklmnopqrstuuaUNpTaGyHErb7YklXKRt/SEtSLxPST6"},
         {"bcrypty", "$2y$04$abcdefghijklmnopqrstuuaUNpTaGyHErb7YklXKRt/SEtSLxPST6"},
         {"alice", "Al1ce-pw!x"},
     }}};
// The clear password every hashed user logs in with; the first test also sends each user's stored
// hash as the password and expects that to fail.
const std::string kHashedPassword = "s3cret-pass";

// The four kinds of answer a login can get; classify maps a protocol's reply onto one of them.
enum class Outcome { Ok, Fail, Refused, NeedsTls };

// What one protocol answers to each outcome of a login.
struct Replies {
  // Only `ok` is compared as a prefix, so a success reply may carry further text; the other three
  // must match the reply exactly.
  std::string ok;  // a prefix
  std::string fail, refused, needsTls;
};

// One service of the three, listening with the given rules.
class Service {
 public:
  explicit Service(Replies replies) : replies_(std::move(replies)) {}
  virtual ~Service() = default;
  // One login over a fresh connection from `from`: the server's answer.
  virtual std::string login(const std::string& from, const std::string& user, const std::string& password) = 0;

  // The exact failure replies are checked first; any other reply counts as Ok, and if it does not
  // start with the ok prefix a non-fatal test failure is recorded but Ok is still returned.
  Outcome classify(const std::string& reply) const {
    const Replies& r = replies_;
    if (reply == r.fail) return Outcome::Fail;
    if (reply == r.refused) return Outcome::Refused;
    if (reply == r.needsTls) return Outcome::NeedsTls;
    EXPECT_TRUE(reply.starts_with(r.ok)) << reply;
    return Outcome::Ok;
  }

 private:
  const Replies replies_;
};

// `Rules{}` leaves the throttle null, and insecure auth stays allowed so logins work over plain
// loopback.
struct Rules {
  std::shared_ptr<auth::LoginThrottle> throttle;
  bool allowInsecureAuth = true;
};

// Accepts one connection at a time and serves it on a thread of the test.
class OneByOne {
 public:
  OneByOne() {
    // Port 0 lets the system pick a free port, which `run` later reads back through `port()`.
    auto ln = net::listenTCP4("127.0.0.1:0");
    EXPECT_TRUE(ln);
    ln_ = std::move(*ln);
  }
  ~OneByOne() { ln_->close(); }
  // Connects from `from`; `serve` runs the server side until the client
  // closes (`talk` returns).
  std::string run(const std::string& from, const std::function<void(net::ConnPtr)>& serve,
                  const std::function<std::string(net::ConnPtr)>& talk) {
    // The client dials before the accept on the same thread; the pending connection waits in the
    // listen queue, so `accept` returns at once. The server side then runs on its own thread while
    // `talk` runs here, and the join waits for the server to finish after the client has closed.
    auto client = dialFrom(from, ln_->port());
    EXPECT_TRUE(client) << client.error().text();
    auto accepted = ln_->accept();
    EXPECT_TRUE(accepted) << accepted.error().text();
    std::thread t([&] { serve(std::move(*accepted)); });
    std::string reply = talk(std::move(*client));
    t.join();
    return reply;
  }

 private:
  net::ListenerPtr ln_;
};

// A mail store in a temporary folder.
struct StoreDir {
  TempDir dir;
  store::Registry registry{(dir / "maildata").string()};
};

// SASL PLAIN with an empty authorization identity: NUL, user, NUL, password, then base64; for user
// "u" and password "p" the encoded bytes are "\0u\0p".
std::string plainResponse(const std::string& user, const std::string& password) {
  return encodeBase64(std::string(1, '\0') + user + std::string(1, '\0') + password);
}

class SmtpService final : public Service {
 public:
  explicit SmtpService(const Rules& rules)
      : Service({"235 2.0.0 ", "535 5.7.8 invalid username or password",
                 "454 4.7.0 Too many failed logins from your address, try again later",
                 "538 5.7.11 Encryption required for requested authentication mechanism"}),
        backend_(store_.registry, delivery(rules)),
        server_(backend_, settings(rules)) {}

  // Greeting, EHLO, then AUTH PLAIN with the initial response; only the AUTH reply is returned,
  // and QUIT ends the session so the server thread can finish.
  std::string login(const std::string& from, const std::string& user, const std::string& password) override {
    return one_.run(
        from, [this](net::ConnPtr c) { server_.serveConn(std::move(c)); },
        [&](net::ConnPtr c) {
          SmtpClient client(std::move(c));
          client.reply();
          client.send("EHLO client.test\r\n");
          client.reply();
          client.send("AUTH PLAIN " + plainResponse(user, password) + "\r\n");
          std::string reply = client.reply();
          client.send("QUIT\r\n");
          client.reply();
          return reply;
        });
  }

 private:
  // The user table and the throttle go to the delivery backend, while the insecure-auth switch
  // goes to the server settings.
  static smtp::DeliverySettings delivery(const Rules& rules) {
    smtp::DeliverySettings d;
    d.users = std::make_shared<const auth::UserTable>(kUsers);
    d.throttle = rules.throttle;
    return d;
  }
  static smtp::Settings settings(const Rules& rules) {
    smtp::Settings s;
    s.allowInsecureAuth = rules.allowInsecureAuth;
    return s;
  }

  // Members are built in declaration order, so `store_` must come before `backend_`, which is
  // given `store_.registry`.
  StoreDir store_;
  smtp::SmtpBackend backend_;
  smtp::Server server_;
  OneByOne one_;
};

class Pop3Service final : public Service {
 public:
  explicit Pop3Service(const Rules& rules)
      : Service({"+OK Password accepted", "-ERR Invalid username or password",
                 "-ERR [IN-USE] Too many failed logins from your address, try again later",
                 "-ERR [AUTH] Login requires TLS: use the POP3S port"}),
        harness_(false, kUsers, [&](pop3::POP3Settings& s) {
          s.throttle = rules.throttle;
          s.allowInsecureAuth = rules.allowInsecureAuth;
        }) {}

  // PASS is sent only after USER is accepted; otherwise the USER reply itself is returned, which
  // is how a refusal or a TLS requirement that comes back at USER is classified.
  std::string login(const std::string& from, const std::string& user, const std::string& password) override {
    Pop3Client c(harness_.port(), from);
    c.line();
    c.cmd("USER " + user);
    std::string reply = c.line();
    if (reply == "+OK User accepted") {
      c.cmd("PASS " + password);
      reply = c.line();
    }
    c.cmd("QUIT");
    c.line();
    return reply;
  }

 private:
  Pop3Harness harness_;
};

class ImapService final : public Service {
 public:
  explicit ImapService(const Rules& rules)
      : Service({"t OK ", "t NO invalid username or password",
                 "t NO [UNAVAILABLE] Too many failed logins from your address, try again later",
                 "t NO [PRIVACYREQUIRED] Login requires TLS: use the IMAPS port"}),
        server_(backend(rules), options(rules)) {}

  std::string login(const std::string& from, const std::string& user, const std::string& password) override {
    return one_.run(
        from, [this](net::ConnPtr c) { server_.serveConn(std::move(c)); },
        [&](net::ConnPtr c) {
          imap::test::LineClient client(std::move(c));
          client.line();
          // The password goes out as an IMAP quoted string; the replies in Replies all begin with
          // the tag "t", which is the tag the client's tagged lines carry.
          std::string reply = client.tagged("LOGIN " + user + " \"" + password + "\"");
          client.tagged("LOGOUT");
          return reply;
        });
  }

 private:
  // This cannot be static because it takes the address of `store_.registry`; `store_` is declared
  // before `server_`, so the registry exists when the server is built.
  imap::BackendPtr backend(const Rules& rules) {
    return std::make_shared<imap::IMAPBackend>(std::make_shared<const auth::UserTable>(kUsers), &store_.registry,
                                               rules.throttle);
  }
  static imap::ServerOptions options(const Rules& rules) {
    imap::ServerOptions o;
    o.allowInsecureAuth = rules.allowInsecureAuth;
    return o;
  }

  StoreDir store_;
  imap::Server server_;
  OneByOne one_;
};

struct Protocol {
  const char* name;
  std::function<std::unique_ptr<Service>(const Rules&)> make;
};
// Each test makes fresh services from this table, so no throttle state or store is carried between
// tests.
const Protocol kProtocols[] = {
    {"SMTP", [](const Rules& r) { return std::make_unique<SmtpService>(r); }},
    {"POP3", [](const Rules& r) { return std::make_unique<Pop3Service>(r); }},
    {"IMAP", [](const Rules& r) { return std::make_unique<ImapService>(r); }},
};

// For each hashed user the clear password must succeed and the stored hash string must fail;
// "alice" is skipped because her entry is stored in clear.
TEST(Login, EachHashKindLogsInAndTheHashDoesNot) {
  for (const Protocol& p : kProtocols) {
    SCOPED_TRACE(p.name);
    auto service = p.make(Rules{});
    for (const auto& [name, hash] : kUsers.at("example.com")) {
      if (name == "alice") continue;
      const std::string user = name + "@example.com";
      EXPECT_EQ(service->classify(service->login("127.0.0.1", user, kHashedPassword)), Outcome::Ok) << name;
      EXPECT_EQ(service->classify(service->login("127.0.0.1", user, hash)), Outcome::Fail) << name;
    }
  }
}

// One login of a throttle script.
struct Step {
  const char* from;
  bool right;
  Outcome expect;
  // Set when the throttle is expected to record exactly one delay for this login.
  bool delayed = false;               // answered only after the delay
  // Moved on the test clock before the login is made.
  std::chrono::seconds advance = 0s;  // the clock moves on first
};

// Steps are counted from 1; with n = 10 and delayedFrom = 4, steps 1 to 3 expect no delay and
// steps 4 to 10 expect one each, seven delays in all.
std::vector<Step> wrong(const char* from, int n, int delayedFrom) {
  std::vector<Step> steps;
  for (int i = 1; i <= n; ++i) steps.push_back({from, false, Outcome::Fail, i >= delayedFrom});
  return steps;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// `takeDelays` empties the recorded delays, so each step sees only the delays its own login
// caused.
void play(Service& service, TestThrottle& t, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    t.advance(s.advance);
    // Every step logs in as alice; `right` picks her real password or a wrong one.
    const std::string reply = service.login(s.from, "alice@example.com", s.right ? "Al1ce-pw!x" : "wrong-pw");
    EXPECT_EQ(service.classify(reply), s.expect) << "step " << i << ": " << reply;
    EXPECT_EQ(t.takeDelays().size(), s.delayed ? 1u : 0u) << "step " << i;
  }
}

TEST(Login, FailuresAreSlowedThenRefusedPerAddress) {
  // Ten failures from .2 ban it, and even the right password is refused while another address
  // still logs in. After 14 min it is still refused; a further 61 s (15 min 1 s in all) lets it
  // in. Then five failures have delays from the fourth, a success resets the count, and the next
  // four again delay only the fourth.
  const std::vector<Step> script = join({
      wrong("127.0.0.2", 10, 4),  // three at once, then each after 2 s; the tenth bans
      {{"127.0.0.2", true, Outcome::Refused}, {"127.0.0.3", true, Outcome::Ok}},
      {{"127.0.0.2", true, Outcome::Refused, false, 14min}, {"127.0.0.2", true, Outcome::Ok, false, 61s}},
      wrong("127.0.0.2", 5, 4),
      {{"127.0.0.2", true, Outcome::Ok}},  // a success starts afresh
      wrong("127.0.0.2", 4, 4),
  });
  for (const Protocol& p : kProtocols) {
    SCOPED_TRACE(p.name);
    TestThrottle t;
    LogCapture log;
    auto service = p.make(Rules{t.throttle()});
    play(*service, t, script);
    // The ban, at ten failures for 15 minutes, is logged exactly once, even though later logins
    // are refused during it.
    EXPECT_EQ(log.count("警告: 客户端 127.0.0.2 登录失败 10 次，15m0s 内拒绝其所有登录"), 1);
    // No captured log line may contain alice's password, on any protocol.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Al1ce-pw!x"), std::string::npos) << line;
  }
}

TEST(Login, TheProtocolsShareOneBudget) {
  TestThrottle t;
  std::vector<std::unique_ptr<Service>> services;
  // All three services get the same throttle object, so failures over any protocol add to one
  // count per address.
  for (const Protocol& p : kProtocols) services.push_back(p.make(Rules{t.throttle()}));
  int failures = 0;
  for (auto& s : services) {
    // The pre-increment runs as each step is built: failures 1 to 3 (the SMTP ones) expect no
    // delay, and failures 4 to 9 (POP3 and IMAP) expect one each.
    for (int i = 0; i < 3; ++i) play(*s, t, {{"127.0.0.4", false, Outcome::Fail, ++failures > 3}});
  }
  play(*services[0], t, {{"127.0.0.4", false, Outcome::Fail, true}});  // the tenth
  for (auto& s : services) play(*s, t, {{"127.0.0.4", true, Outcome::Refused}, {"127.0.0.5", true, Outcome::Ok}});
}

TEST(Login, RefusedWithoutTlsWhenInsecureAuthIsOff) {
  for (const Protocol& p : kProtocols) {
    SCOPED_TRACE(p.name);
    TestThrottle t;
    auto service = p.make(Rules{t.throttle(), false});
    // The right and the wrong password both get the TLS reply, so the password does not change the
    // answer.
    EXPECT_EQ(service->classify(service->login("127.0.0.1", "alice@example.com", "Al1ce-pw!x")), Outcome::NeedsTls);
    EXPECT_EQ(service->classify(service->login("127.0.0.1", "alice@example.com", "wrong")), Outcome::NeedsTls);
    // A tracked count of zero shows the throttle recorded nothing for these refused logins.
    EXPECT_EQ(t.throttle()->tracked(), 0u) << "nothing was checked";
  }
}

}  // namespace
}  // namespace pw::test
