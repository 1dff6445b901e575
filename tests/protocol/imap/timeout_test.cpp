// How long a session waits for a silent client, with short settings: before
// login, after it, and in IDLE, which has a limit of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness.h"

namespace pw::test {
namespace {

using namespace std::chrono_literals;

const std::string kIdleBye = "* BYE Autologout; idle for too long";

imap::ServerOptions withTimeouts(std::chrono::milliseconds beforeLogin, std::chrono::milliseconds afterLogin,
                                 std::chrono::milliseconds idle = 1h) {
  imap::ServerOptions options;
  options.timeouts.beforeLogin = beforeLogin;
  options.timeouts.afterLogin = afterLogin;
  options.timeouts.idle = idle;
  return options;
}

TEST(ImapTimeout, ASilentClientIsLoggedOut) {
  // Each case leaves only the time-out it is about short.
  struct Case {
    const char* name;
    imap::ServerOptions options;
    Step before;  // what the client does before falling silent
  } cases[] = {
      {"before login", withTimeouts(200ms, 1h), {"", {}}},
      {"before login, in the middle of a command", withTimeouts(200ms, 1h), {"a NOO", {}}},
      {"before login, waiting for an AUTHENTICATE response",
       withTimeouts(200ms, 1h),
       {"a AUTHENTICATE PLAIN\r\n", {"+ "}}},
      {"after login", withTimeouts(1h, 200ms), {"a LOGIN alice secret\r\n", {"~a OK .*"}}},
      {"after login, in the middle of a command",
       withTimeouts(1h, 200ms),
       {"a LOGIN alice secret\r\nb NOO", {"~a OK .*"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImapHarness h(c.options);
    ImapClient& client = h.start();
    play(client, {c.before}, c.name);
    EXPECT_EQ(client.line(10s), kIdleBye);
    EXPECT_TRUE(client.closedByServer());
  }
}

TEST(ImapTimeout, IdleOutlastsTheAfterLoginTimeOutButNotItsOwn) {
  ImapHarness h(withTimeouts(1h, 200ms, 2s));
  ImapClient& c = h.start();
  play(c, {{"a LOGIN alice secret\r\n", {"~a OK .*"}}, {"b IDLE\r\n", {"+ idling"}}}, "idle");
  // Well past the after-login time-out, the IDLE is still on.
  std::this_thread::sleep_for(700ms);
  play(c, {{"DONE\r\nc IDLE\r\n", {"b OK IDLE terminated", "+ idling"}}}, "idle again");
  // The second IDLE runs into its own limit.
  EXPECT_EQ(c.line(10s), kIdleBye);
  EXPECT_TRUE(c.closedByServer());
}

}  // namespace
}  // namespace pw::test
