/*
 * Tests the command-line option parser. define registers five options bound to the fields of a
 * Values struct. Each case parses into a fresh copy, and the results are read back from those
 * fields and from the outcome's kind, error text and leftover arguments. The cases cover accepted
 * forms, malformed input with exact messages, the built-in help request, and the option listing.
 */
#include "app/options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pw::app {
namespace {

struct Values {
  bool verbose = false;
  bool relay = false;
  std::string config = "config.ini";
  std::string domain;
  // Wide enough for the negative and hexadecimal values the parser accepts, such as -5 and 0x10.
  int64_t port = 0;
};

Options define(Values& v) {
  Options opts("mail_server");
  opts.addBool("verbose", &v.verbose, "启用详细日志输出");
  opts.addBool("relay", &v.relay, "启用邮件中继功能");
  opts.addString("config", &v.config, "指定配置文件路径");
  opts.addString("domain", &v.domain, "添加域名");
  opts.addInt("smtp-port", &v.port, "指定SMTP端口");
  return opts;
}

TEST(Options, Accepted) {
  struct Case {
    std::vector<std::string> args;
    bool verbose;
    std::string config;
    int64_t port;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "config.ini", 0, {}},
      {{"-verbose"}, true, "config.ini", 0, {}},
      {{"--verbose"}, true, "config.ini", 0, {}},
      {{"-verbose=false"}, false, "config.ini", 0, {}},
      {{"-verbose", "-verbose=0"}, false, "config.ini", 0, {}},
      {{"-config=a.ini"}, false, "a.ini", 0, {}},
      {{"-config", "b.ini"}, false, "b.ini", 0, {}},
      {{"--config", "-verbose"}, false, "-verbose", 0, {}},  // a value may start with a dash
      {{"-config="}, false, "", 0, {}},
      {{"-smtp-port=2626"}, false, "config.ini", 2626, {}},
      {{"-smtp-port", "0x10"}, false, "config.ini", 16, {}},
      {{"-smtp-port=-5"}, false, "config.ini", -5, {}},
      {{"-smtp-port=1", "-smtp-port=2"}, false, "config.ini", 2, {}},
      {{"-verbose", "run", "-smtp-port=1"}, true, "config.ini", 0, {"run", "-smtp-port=1"}},
      {{"-", "-verbose"}, false, "config.ini", 0, {"-", "-verbose"}},
      {{"--", "-verbose"}, false, "config.ini", 0, {"-verbose"}},
  };
  // Fresh Values and Options per case keep one case's settings out of the next. Parsing stops at
  // the first non-option: "run" and everything after it go to rest, a lone "-" is kept, and "--"
  // is consumed.
  for (const auto& c : cases) {
    Values v;
    auto opts = define(v);
    auto out = opts.parse(c.args);
    // Example: {"-config", "b.ini"} gives the label "-config b.ini".
    const std::string label = fmt::format("{}", fmt::join(c.args, " "));
    ASSERT_EQ(out.kind, Options::Outcome::Kind::Ok) << label << ": " << out.error;
    EXPECT_EQ(v.verbose, c.verbose) << label;
    EXPECT_EQ(v.config, c.config) << label;
    EXPECT_EQ(v.port, c.port) << label;
    EXPECT_EQ(out.rest, c.rest) << label;
  }
}

TEST(Options, Malformed) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "未定义的选项: -nope"},
      {{"-verbose", "--nope=1"}, "未定义的选项: -nope"},
      {{"-config"}, "选项 -config 需要一个参数"},
      {{"-smtp-port"}, "选项 -smtp-port 需要一个参数"},
      {{"-smtp-port=abc"}, "选项 -smtp-port 的值无效: 整数 \"abc\" 错误: 语法无效"},
      {{"-smtp-port", ""}, "选项 -smtp-port 的值无效: 整数 \"\" 错误: 语法无效"},
      {{"-verbose=yes"}, "选项 -verbose 的布尔值 \"yes\" 无效"},
      {{"---verbose"}, "选项格式错误: ---verbose"},
      {{"-=x"}, "选项格式错误: -=x"},
  };
  for (const auto& c : cases) {
    Values v;
    auto opts = define(v);
    auto out = opts.parse(c.args);
    // Streaming the expected message labels which case failed.
    EXPECT_EQ(out.kind, Options::Outcome::Kind::Malformed) << c.error;
    EXPECT_EQ(out.error, c.error);
  }
}

TEST(Options, HelpWhenNotDefined) {
  // Each form asks for help only because no help option is defined; the "-verbose" before it is
  // parsed first.
  for (const char* arg : {"-h", "--h", "-help", "-h=1"}) {
    Values v;
    auto opts = define(v);
    EXPECT_EQ(opts.parse({"-verbose", arg}).kind, Options::Outcome::Kind::Help) << arg;
  }
  // A defined -help is an ordinary option.
  bool help = false;
  Options opts("x");
  opts.addBool("help", &help, "显示帮助信息");
  // Once defined, -help only sets its bool, and the outcome is Ok.
  EXPECT_EQ(opts.parse({"-help"}).kind, Options::Outcome::Kind::Ok);
  EXPECT_TRUE(help);
}

TEST(Options, ListingInNameOrderWithTypesAndDefaults) {
  Values v;
  // A value set before define becomes the listed default. Zero, empty and false defaults are left
  // out, as for -domain and -relay, while the true of -x is shown.
  v.port = 25;
  auto opts = define(v);
  bool x = true;
  // A one-letter name keeps its help text on the same line after a tab, unlike longer names.
  opts.addBool("x", &x, "短选项");
  EXPECT_EQ(opts.defaults(),
            "  -config string\n    \t指定配置文件路径 (默认值 \"config.ini\")\n"
            "  -domain string\n    \t添加域名\n"
            "  -relay\n    \t启用邮件中继功能\n"
            "  -smtp-port int\n    \t指定SMTP端口 (默认值 25)\n"
            "  -verbose\n    \t启用详细日志输出\n"
            "  -x\t短选项 (默认值 true)\n");
  // rfind with position 0 checks only for a prefix: usage starts with its heading, followed
  // directly by the listing.
  EXPECT_EQ(opts.usage().rfind("mail_server 的用法:\n  -config string\n", 0), 0u);
}

}  // namespace
}  // namespace pw::app
