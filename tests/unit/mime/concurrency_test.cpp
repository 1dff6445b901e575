// The adapter is used by every SMTP connection's thread at once: parsing,
// parameter parsing (GMime) and charset conversion (iconv) must not share
// state between threads, and GMime's one-time set-up must happen once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mime/message.h"

namespace pw::mime {
namespace {

TEST(MimeConcurrency, ParallelParsesAgree) {
  const std::string raw =
      "Subject: =?gb2312?B?xOO6ww==?=\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\ncaf\xE9\r\n"
      "--b\r\nContent-Type: application/pdf; name*=utf-8''%E6%96%87.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "JVBERi0xLjQK\r\n--b--\r\n";
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Result<Message> m = Message::parse(raw);
        if (!m || m->root().textOrRaw("Subject") != "你好") {
          ++bad;
          continue;
        }
        PartWalk w = m->parts();
        if (w.parts.size() != 2 || *w.parts[0].entity.content() != "café" ||
            w.parts[1].entity.contentType()->param("name") != "文.pdf" || w.parts[1].entity.decoded()->size() != 9) {
          ++bad;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace pw::mime
