// Read and write time-outs of the SMTP engine, with short settings.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness.h"

namespace pw::smtp {
namespace {

using namespace std::chrono_literals;
using test::EngineHarness;

Settings shortTimeouts() {
  auto s = test::smallSettings();
  s.readTimeout = 200ms;
  s.writeTimeout = 200ms;
  s.maxMessageBytes = 1 << 20;
  return s;
}

TEST(SmtpTimeout, IdleClientIsToldAndDropped) {
  struct Case {
    const char* name;
    std::string send;
    int replies;  // replies to read before waiting
  } cases[] = {
      {"before any command", "", 0},
      {"after EHLO", "EHLO c\r\n", 1},
      {"in the middle of a line", "EHLO c\r\nNOO", 1},
      {"waiting for the AUTH response", "EHLO c\r\nAUTH PLAIN\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h(shortTimeouts());
    auto& client = h.start();
    client.reply();
    client.send(c.send);
    for (int i = 0; i < c.replies; ++i) client.reply();
    EXPECT_EQ(client.reply(5s), "421 4.4.2 localhost Error: timeout exceeded");
    EXPECT_TRUE(client.closedByServer());
    h.join();
    EXPECT_EQ(h.backend.count("Logout"), h.backend.count("NewSession"));
  }
}

TEST(SmtpTimeout, StalledMessageIsNotDelivered) {
  EngineHarness h(shortTimeouts());
  auto& client = h.start();
  client.reply();
  client.send("EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
  for (int i = 0; i < 4; ++i) client.reply();
  client.send("Subject: part of a message\r\n");
  EXPECT_EQ(client.reply(5s), "421 4.4.2 localhost Error: timeout exceeded");
  h.join();
  EXPECT_TRUE(h.backend.delivered().empty());
  EXPECT_NE(h.backend.lastDataError().find("i/o timeout"), std::string::npos) << h.backend.lastDataError();
  auto events = h.backend.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "Reset");
  EXPECT_EQ(events.back(), "Logout");
}

TEST(SmtpTimeout, TimeOutIsPerReadNotPerMessage) {
  // Data that keeps coming, each piece within the time-out, is not cut off
  // even when the whole takes longer than one time-out.
  EngineHarness h(shortTimeouts());
  auto& client = h.start();
  client.reply();
  client.send("EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
  for (int i = 0; i < 4; ++i) client.reply();
  for (int i = 0; i < 6; ++i) {
    client.send("a line\r\n");
    std::this_thread::sleep_for(80ms);
  }
  client.send(".\r\n");
  EXPECT_EQ(client.reply(), "250 2.0.0 OK: queued");
}

TEST(SmtpTimeout, DataThatDripsInIsCutOffByItsOverallDeadline) {
  // Every piece comes well within the read time-out, but the message as a
  // whole takes longer than the data time-out.
  auto settings = shortTimeouts();
  settings.readTimeout = 2s;
  settings.dataTimeout = 300ms;
  EngineHarness h(settings);
  auto& client = h.start();
  client.reply();
  client.send("EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
  for (int i = 0; i < 4; ++i) client.reply();
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    client.send("x");
    got = client.reply(50ms);
    if (got.starts_with("<")) got.clear();  // no reply yet: drip on
  }
  EXPECT_EQ(got, "421 4.4.2 localhost Error: timeout exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  h.join();  // the engine ended the conversation
  EXPECT_TRUE(h.backend.delivered().empty());
  EXPECT_NE(h.backend.lastDataError().find("i/o timeout"), std::string::npos) << h.backend.lastDataError();
}

TEST(SmtpTimeout, ConnectionLostInDataIsNotDelivered) {
  EngineHarness h(shortTimeouts());
  auto& client = h.start();
  client.reply();
  client.send("EHLO c\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
  for (int i = 0; i < 4; ++i) client.reply();
  client.send("Subject: cut\r\n");
  h.finish();
  EXPECT_TRUE(h.backend.delivered().empty());
  EXPECT_EQ(h.backend.lastDataError(), "unexpected EOF");
}

TEST(SmtpTimeout, ClientThatNeverReadsIsDropped) {
  // The client pipelines commands without reading a reply: once the replies
  // fill the socket buffers the engine's writes stall, and the write time-out
  // ends the conversation.
  EngineHarness h(shortTimeouts());
  auto& client = h.start();
  std::string burst;
  for (int i = 0; i < 20000; ++i) burst += "NOOP\r\n";
  bool writeFailed = false;
  for (int i = 0; i < 2000 && !writeFailed; ++i) {
    client.conn().setWriteDeadline(net::after(2s));
    writeFailed = !client.conn().write(burst);
  }
  EXPECT_TRUE(writeFailed);
  h.join();  // returns only because the engine gave up
}

}  // namespace
}  // namespace pw::smtp
