// The command loop and the authorization commands, as dialogues: bytes sent,
// reply lines expected ("<closed>": the server has closed the connection).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pop3_harness.h"

namespace pw::test {
namespace {

// A step is written in a single send, and then its expected lines are read one at a time. An empty
// expect reads nothing, so a reply that should not exist shows up as the first line read in the
// next step.
struct Step {
  std::string send;                 // raw bytes, line endings included
  std::vector<std::string> expect;  // reply lines in order; none: no reply
};

// name becomes the test-name suffix through the generator below, so it must be unique and hold
// only letters, digits or underscores. withTLS gives the harness certificates, which makes CAPA
// offer STLS before login.
struct Dialogue {
  std::string name;
  bool withTLS;
  std::vector<Step> steps;
};

const std::string kErrAuth = "-ERR invalid command during authorization";
const std::string kErrTrans = "-ERR invalid command during transaction";
// Sent after the fifth failure in a row, and followed by the server closing the connection.
const std::string kTooMany = "-ERR Too many errors, connection closed";
const std::string kBye = "+OK 再见，POP3会话已结束";
const std::string kNotSSL = "-ERR Not SSL connection. Use port 2995 for SSL or STLS command for upgrading";
// Both lines go out in one write; kLoggedIn holds the two replies in the same order.
const std::string kLoginAlice = "USER alice@example.com\r\nPASS Al1ce-pw!x\r\n";
const std::vector<std::string> kLoggedIn = {"+OK User accepted", "+OK Password accepted"};

// The expected CAPA reply. STLS goes between AUTH-RESP-CODE and the implementation line only when
// stls is true, and the list always ends with ".".
std::vector<std::string> capa(bool stls) {
  std::vector<std::string> v = {"+OK Capability list follows", "USER", "UIDL", "RESP-CODES", "AUTH-RESP-CODE"};
  if (stls) v.push_back("STLS");
  v.push_back("IMPLEMENTATION Postwick");
  v.push_back(".");
  return v;
}

// The table pins down the failure counter. Invalid commands, commands of the other state, wrong
// argument counts, over-long lines and the bytes of TLSHelloOnPlainPort each count as one failure,
// and the fifth in a row draws kTooMany and a close. Four failures on each side of CAPA, of empty
// lines or of a wrong password with no close show that each of these resets the count. Over-long
// input is skipped up to its line feed: 5000 bytes are refused and 4000 accepted.
const std::vector<Dialogue> kDialogues = {
    {"CapaWithoutTLS", false, {{"CAPA\r\n", capa(false)}, {"QUIT\r\n", {kBye, "<closed>"}}}},
    {"CapaWithTLSListsStlsBeforeLoginOnly",
     true,
     {{"CAPA\r\n", capa(true)}, {kLoginAlice, kLoggedIn}, {"CAPA\r\n", capa(false)}, {"QUIT\r\n", {kBye, "<closed>"}}}},
    {"CapaIsNotAFailure",
     false,
     {{"TOP 1\r\nTOP 1\r\nTOP 1\r\nTOP 1\r\n", {kErrAuth, kErrAuth, kErrAuth, kErrAuth}},
      {"capa\r\n", capa(false)},
      {"TOP 1\r\nTOP 1\r\nTOP 1\r\nTOP 1\r\n", {kErrAuth, kErrAuth, kErrAuth, kErrAuth}},
      {"QUIT\r\n", {kBye, "<closed>"}}}},
    {"AnyLetterCase",
     false,
     {{"user alice@example.com\r\n", {"+OK User accepted"}},
      {"Pass Al1ce-pw!x\r\n", {"+OK Password accepted"}},
      {"sTaT\r\n", {"+OK 0 0"}},
      {"quit\r\n", {kBye, "<closed>"}}}},
    {"ArgumentsKeepTheirCase",
     false,
     {{"USER ALICE@example.com\r\nPASS Al1ce-pw!x\r\n", {"+OK User accepted", "-ERR Invalid username or password"}},
      {"USER alice@EXAMPLE.com\r\nPASS Al1ce-pw!x\r\n", {"+OK User accepted", "-ERR Invalid username or password"}},
      {"USER alice@example.com\r\nPASS al1ce-pw!x\r\n", {"+OK User accepted", "-ERR Invalid username or password"}},
      {"QUIT\r\n", {kBye, "<closed>"}}}},
    {"EmptyLinesGetNoReplyAndResetTheCount",
     false,
     {{"XX\r\nXX\r\nXX\r\nXX\r\n", {kErrAuth, kErrAuth, kErrAuth, kErrAuth}},
      {"\r\n   \r\n\t\n", {}},
      {"XX\r\nXX\r\nXX\r\nXX\r\n", {kErrAuth, kErrAuth, kErrAuth, kErrAuth}},
      {"QUIT\r\n", {kBye, "<closed>"}}}},
    {"FiveFailuresCloseTheSession",
     false,
     {{"TOP 1\r\nCAPA 1\r\nAPOP a b\r\nAUTH PLAIN\r\nSTAT\r\n",
       {kErrAuth, "-ERR invalid CAPA command", kErrAuth, kErrAuth, kTooMany, "<closed>"}}}},
    {"WrongPasswordResetsTheCount",
     false,
     {{"USER alice@example.com\r\n", {"+OK User accepted"}},
      {"XX\r\nXX\r\nXX\r\nXX\r\n", {kErrAuth, kErrAuth, kErrAuth, kErrAuth}},
      {"PASS wrong\r\n", {"-ERR Invalid username or password"}},
      {"XX\r\nXX\r\nXX\r\nXX\r\n", {kErrAuth, kErrAuth, kErrAuth, kErrAuth}},
      {"PASS Al1ce-pw!x\r\n", {"+OK Password accepted"}},
      {"QUIT\r\n", {kBye, "<closed>"}}}},
    {"TLSHelloOnPlainPort",
     false,
     {{std::string("\x16\x03\x01\x00\x2f\x01\x00\x00\x2b\x03\x03hello", 16),
       {kNotSSL, kNotSSL, kNotSSL, kNotSSL, kTooMany, "<closed>"}}}},
    {"NonAsciiByteIsBinaryData",
     false,
     {{"USER al\xc3\xa9@example.com\r\n", {"-ERR Invalid binary data received"}},
      {"NOOP\x01\r\n", {"-ERR Invalid binary data received"}},
      {"USER alice@example.com\r\n", {"+OK User accepted"}},
      {"QUIT\r\n", {kBye, "<closed>"}}}},
    {"DelCharacterIsAccepted",
     false,
     {{"USER a\x7f"
       "b@example.com\r\n",
       {"+OK User accepted"}},
      {"QUIT\r\n", {kBye, "<closed>"}}}},
    {"BareLineFeed",
     false,
     {{"USER alice@example.com\nPASS Al1ce-pw!x\n", kLoggedIn},
      {"STAT\n", {"+OK 0 0"}},
      {"QUIT\n", {kBye, "<closed>"}}}},
    {"ArgumentCountsBeforeLogin",
     false,
     {{"USER\r\n", {"-ERR invalid USER command"}},
      {"USER a b\r\n", {"-ERR invalid USER command"}},
      {"PASS\r\n", {"-ERR invalid PASS command"}},
      {"PASS has space\r\n", {"-ERR invalid PASS command"}},
      {"USER alice@example.com\r\n", {"+OK User accepted"}},
      {"STLS now\r\n", {"-ERR invalid STLS command"}},
      {"QUIT now please\r\n", {kBye, "<closed>"}}}},
    {"ArgumentCountsAfterLogin",
     false,
     {{kLoginAlice, kLoggedIn},
      {"NOOP x\r\n", {"-ERR invalid NOOP command"}},
      {"STAT 1\r\n", {"-ERR invalid STAT command"}},
      {"LIST 1 2\r\n", {"-ERR invalid LIST command"}},
      {"UIDL 1 2\r\n", {"-ERR invalid UIDL command"}},
      {"NOOP\r\n", {"+OK"}},
      {"RETR\r\n", {"-ERR invalid RETR command"}},
      {"RETR 1 2\r\n", {"-ERR invalid RETR command"}},
      {"DELE\r\n", {"-ERR invalid DELE command"}},
      {"RSET x\r\n", {"-ERR invalid RSET command"}},
      {"NOOP\r\n", {"+OK"}},
      {"QUIT x\r\n", {kBye, "<closed>"}}}},
    {"CommandsOfTheOtherState",
     false,
     {{"STAT\r\nLIST\r\nRETR 1\r\n", {kErrAuth, kErrAuth, kErrAuth}},
      {kLoginAlice, kLoggedIn},
      {"USER x@example.com\r\nPASS x\r\nSTLS\r\nTOP 1 1\r\n", {kErrTrans, kErrTrans, kErrTrans, kErrTrans}},
      {"NOOP\r\nAPOP a b\r\nAUTH\r\n", {"+OK", kErrTrans, kErrTrans}},
      {"QUIT\r\n", {kBye, "<closed>"}}}},
    {"StlsWithoutTLS",
     false,
     {{"STLS\r\n", {"-ERR TLS not supported on this server"}}, {"QUIT\r\n", {kBye, "<closed>"}}}},
    {"LoginNeedsTheFullAddress",
     false,
     {{"PASS Al1ce-pw!x\r\n", {"-ERR Invalid username or password"}},
      {"USER alice\r\nPASS Al1ce-pw!x\r\n", {"+OK User accepted", "-ERR Invalid username or password"}},
      {"USER alice@other.test\r\nPASS Al1ce-pw!x\r\n", {"+OK User accepted", "-ERR Invalid username or password"}},
      {"USER bob@example.com\r\nUSER alice@example.com\r\nPASS Al1ce-pw!x\r\n",
       {"+OK User accepted", "+OK User accepted", "+OK Password accepted"}},
      {"QUIT\r\n", {kBye, "<closed>"}}}},
    {"QuitBeforeLoginCloses", false, {{"QUIT\r\n", {kBye, "<closed>"}}}},
    {"OverLongLineIsSkipped",
     false,
     {{"USER " + std::string(5000, 'a') + "\r\n", {"-ERR command line too long (more than 4096 bytes)"}},
      {"USER " + std::string(4000, 'a') + "\r\n", {"+OK User accepted"}},
      {std::string(300000, 'x') + "\nCAPA\r\n",
       {"-ERR command line too long (more than 4096 bytes)", "+OK Capability list follows", "USER", "UIDL",
        "RESP-CODES", "AUTH-RESP-CODE", "IMPLEMENTATION Postwick", "."}},
      {"QUIT\r\n", {kBye, "<closed>"}}}},
    {"OverLongLinesCountAsFailures",
     false,
     {{std::string(5000, 'a') + "\n" + std::string(5000, 'b') + "\n" + std::string(5000, 'c') + "\n" +
           std::string(5000, 'd') + "\n" + std::string(5000, 'e') + "\n",
       {"-ERR command line too long (more than 4096 bytes)", "-ERR command line too long (more than 4096 bytes)",
        "-ERR command line too long (more than 4096 bytes)", "-ERR command line too long (more than 4096 bytes)",
        kTooMany, "<closed>"}}}},
};

class DialogueTest : public ::testing::TestWithParam<Dialogue> {};

// Uses EXPECT so that one wrong line still lets later steps report, each labelled with its step
// index.
TEST_P(DialogueTest, Replies) {
  const Dialogue& d = GetParam();
  Pop3Harness h(d.withTLS);
  Pop3Client c(h.port());
  // ASSERT, because a missing greeting would shift every later read by one line.
  ASSERT_EQ(c.line(), "+OK POP3 server ready");
  for (std::size_t i = 0; i < d.steps.size(); ++i) {
    const Step& s = d.steps[i];
    c.send(s.send);
    for (const auto& want : s.expect) EXPECT_EQ(c.line(), want) << "step " << i;
  }
  // When the server has not already closed, QUIT ends the session so the harness destructor's idle
  // check passes. This relies on every dialogue having at least one step, since back() on an empty
  // vector is undefined.
  if (d.steps.back().expect.empty() || d.steps.back().expect.back() != "<closed>") {
    c.send("QUIT\r\n");
    EXPECT_EQ(c.line(), kBye);
  }
}

// Names each instance after Dialogue::name, so failures read as DialogueTest.Replies/<name>.
INSTANTIATE_TEST_SUITE_P(Pop3, DialogueTest, ::testing::ValuesIn(kDialogues),
                         [](const auto& p) { return p.param.name; });

TEST(Pop3Loop, NoReplyAfterEmptyLinesThenNextCommand) {
  // An empty line must not produce a reply: the next line read is the answer
  // to the command after it.
  Pop3Harness h;
  Pop3Client c(h.port());
  ASSERT_EQ(c.line(), "+OK POP3 server ready");
  c.send("\r\n\r\n  \r\nNOOP\r\n");
  // NOOP before login draws kErrAuth, so this is the first line read only if the three empty lines
  // got no reply.
  EXPECT_EQ(c.line(), kErrAuth);
}

// The inner scope destroys the client and then the harness, whose destructor waits for the session
// to end, so every session log line exists before the scan. The log covers the whole process, so
// each secret here must appear in no other test.
TEST(Pop3Loop, PasswordsAreNeverLogged) {
  {
    Pop3Harness h;
    Pop3Client c(h.port());
    ASSERT_EQ(c.line(), "+OK POP3 server ready");
    c.cmd("USER alice@example.com");
    EXPECT_EQ(c.line(), "+OK User accepted");
    c.cmd("PASS wr0ng-Secret-1");
    EXPECT_EQ(c.line(), "-ERR Invalid username or password");
    // Two arguments give a syntax error, and the non-ASCII PASS below gives a binary-data error;
    // neither rejected line may log its argument.
    c.cmd("pass Secret-two 3");
    EXPECT_EQ(c.line(), "-ERR invalid PASS command");
    c.send(
        "PASS S\xc3\xa9"
        "cret-three\r\n");
    EXPECT_EQ(c.line(), "-ERR Invalid binary data received");
    c.cmd("PASS Al1ce-pw!x");
    EXPECT_EQ(c.line(), "+OK Password accepted");
    c.cmd("QUIT");
    EXPECT_EQ(c.line(), kBye);
    EXPECT_TRUE(c.closed());
  }
  bool sawPassLine = false;
  for (const auto& l : logLines()) {
    EXPECT_EQ(l.find("wr0ng-Secret-1"), std::string::npos) << l;
    EXPECT_EQ(l.find("Secret-two"), std::string::npos) << l;
    EXPECT_EQ(l.find("cret-three"), std::string::npos) << l;
    EXPECT_EQ(l.find("63726574"), std::string::npos) << l;  // "cret" in hex
    EXPECT_EQ(l.find("Al1ce-pw!x"), std::string::npos) << l;
    // The command log line must name PASS with its argument removed; it is accepted with or
    // without a trailing newline.
    if (l.find("Received command from") != std::string::npos && (l.ends_with(": PASS\n") || l.ends_with(": PASS"))) {
      sawPassLine = true;
    }
  }
  EXPECT_TRUE(sawPassLine);
}

// The harness outlives the client, so its idle wait runs after the client has closed mid-line
// without QUIT.
TEST(Pop3Loop, ClosingWithoutQuitEndsTheSession) {
  Pop3Harness h;
  {
    Pop3Client c(h.port());
    ASSERT_EQ(c.line(), "+OK POP3 server ready");
    c.send("USER alice@example.com\r\nUSER part");  // unterminated line, then the close
    EXPECT_EQ(c.line(), "+OK User accepted");
  }
  // The session must end on its own once the unterminated line is followed by the close.
  EXPECT_TRUE(h.waitIdle());
}

// Both sessions of one user log in and both are answered STAT, so neither login locks the other
// out.
TEST(Pop3Loop, TwoSessionsOfOneUserBothLogIn) {
  Pop3Harness h;
  Pop3Client a(h.port()), b(h.port());
  ASSERT_EQ(a.line(), "+OK POP3 server ready");
  ASSERT_EQ(b.line(), "+OK POP3 server ready");
  EXPECT_TRUE(a.login(kAlice, kAlicePassword));
  EXPECT_TRUE(b.login(kAlice, kAlicePassword));
  a.cmd("STAT");
  b.cmd("STAT");
  EXPECT_EQ(a.line(), "+OK 0 0");
  EXPECT_EQ(b.line(), "+OK 0 0");
}

// A second server on the port the harness already holds must return the bind error from
// ListenAndServe instead of serving.
TEST(Pop3Listener, PlainListenerThatCannotBeOpenedIsReturned) {
  Pop3Harness h;
  auto s = pop3::NewPOP3Server("127.0.0.1:" + std::to_string(h.port()), {}, &h.registry());
  Status st = s->ListenAndServe();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("address already in use"), std::string::npos) << st.error().text();
}

}  // namespace
}  // namespace pw::test
