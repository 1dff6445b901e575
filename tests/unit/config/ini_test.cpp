/*
 * Tests the INI dialect of IniFile: parsing text into sections, looking up values with inheritance
 * from dotted parent sections and %(name)s references, reporting faults by line, and the parseInt
 * and parseBool helpers used on values. IniFile::parse returns either the file or an error naming
 * a line; find returns an optional value, while value returns an empty string when nothing is
 * found. IniFile::load reads a path and also refuses oversized, binary, non-regular or missing
 * files. Reference expansion is bounded both in rounds and in the size of the result.
 */
#include "config/ini.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace pw::config {
namespace {

// One lookup: parse text, then find key in section; want is nullopt when the key must not be
// found.
struct LookupCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  std::optional<std::string> want;
};

// Inline comments start at # or ; and are cut before quotes are removed, so only back-quotes or
// triple double quotes keep those marks in a value. A dotted section inherits from its nearest
// existing parent, found by dropping labels from the right, even when it was never written itself,
// but never from the unnamed section. A %(name)s reference is looked up in the section, then its
// parents, then the unnamed section; a key that refers to itself takes the unnamed section's
// value, and a cycle stops with a reference left unresolved.
TEST(IniDialect, Lookups) {
  const LookupCase cases[] = {
      {"bom", "\xEF\xBB\xBF[s]\nk = v\n", "s", "k", "v"},
      {"comments and blanks", "# c\n; c\n   # indented\n\n[s]\n  k=v  \n", "s", "k", "v"},
      {"colon separator", "[s]\nk: v", "s", "k", "v"},
      {"first separator wins", "[s]\nk = a:b=c", "s", "k", "a:b=c"},
      {"crlf", "[s]\r\nk = v\r\n", "s", "k", "v"},
      {"inline hash comment", "[s]\nsmtp_port = 2525 # comment", "s", "smtp_port", "2525"},
      {"inline semicolon comment", "[s]\npw = abc;def", "s", "pw", "abc"},
      {"hash cuts a password", "[s]\npw = abc#def", "s", "pw", "abc"},
      {"back-quotes keep comment marks", "[s]\npw = `a#b;c` # note", "s", "pw", "a#b;c"},
      {"triple quotes keep comment marks", "[s]\npw = \"\"\"a#b;c\"\"\"", "s", "pw", "a#b;c"},
      {"back-quotes span lines", "[s]\nk = `one\ntwo`\n", "s", "k", "one\ntwo"},
      {"triple quotes span lines", "[s]\nk = \"\"\"one\n two\"\"\"", "s", "k", "one\n two"},
      {"enclosing double quotes", "[s]\nk = \"hello world\"", "s", "k", "hello world"},
      {"enclosing single quotes", "[s]\nk = 'x y'", "s", "k", "x y"},
      {"unmatched quotes stay", "[s]\nk = \"a'", "s", "k", "\"a'"},
      {"comment cut before quotes", "[s]\nk = \"a#b\"", "s", "k", "\"a"},
      {"continuation", "[s]\nusers = admin, \\\n     bob\nx = y", "s", "users", "admin, bob"},
      {"empty value", "[s]\nk =", "s", "k", ""},
      {"repeated key takes the last", "[s]\nk = 1\nk = 2", "s", "k", "2"},
      {"repeated section continues", "[s]\na = 1\n[t]\nb = 2\n[s]\nc = 3", "s", "a", "1"},
      {"repeated section continues 2", "[s]\na = 1\n[t]\nb = 2\n[s]\nc = 3", "s", "c", "3"},
      {"names are case-sensitive", "[s]\nKey = v", "s", "key", std::nullopt},
      {"section names are case-sensitive", "[S]\nk = v", "s", "k", std::nullopt},
      {"section names are trimmed", "[ s ]\nk = v", "s", "k", "v"},
      {"keys before the first header", "k = v\n[s]", "", "k", "v"},
      {"inherits from the parent", "[a]\nk = 1\n[a.b.c]\n", "a.b.c", "k", "1"},
      {"nearest parent answers", "[a]\nk = 1\n[a.b]\nk = 2\n[a.b.c]\n", "a.b.c", "k", "2"},
      {"missing parent is skipped", "[a]\nk = 1\n[a.b.c]\n", "a.b.c", "k", "1"},
      {"own key wins", "[a]\nk = 1\n[a.b]\nk = 3\n", "a.b", "k", "3"},
      {"absent section inherits", "[localhost]\nk = 1\n", "localhost.test", "k", "1"},
      {"unnamed section is no parent", "k = 0\n[a.b]\n", "a.b", "k", std::nullopt},
      {"found nowhere", "[s]\n", "s", "k", std::nullopt},
      {"reference", "[s]\nhome = /x\npath = %(home)s/y", "s", "path", "/x/y"},
      {"reference to unnamed section", "base = /r\n[s]\np = %(base)s/z", "s", "p", "/r/z"},
      {"section before unnamed", "b = 0\n[s]\nb = 1\np = %(b)s", "s", "p", "1"},
      {"nested references", "[s]\na = %(b)s!\nb = %(c)s\nc = z", "s", "a", "z!"},
      {"inherited reference", "[a]\nu = bob\n[a.b]\nv = %(u)s", "a.b", "v", "bob"},
      {"unknown reference stays", "[s]\np = %(nope)s", "s", "p", "%(nope)s"},
      {"self reference uses unnamed", "a = d\n[s]\na = x%(a)s", "s", "a", "xd"},
      {"cycle ends", "[s]\na = %(b)s\nb = %(a)s", "s", "a", "%(a)s"},
  };
  for (const auto& c : cases) {
    auto file = IniFile::parse(c.text);
    ASSERT_TRUE(file) << c.name << ": " << file.error().text();
    EXPECT_EQ(file->find(c.section, c.key), c.want) << c.name;
  }
}

// hasSection reports only sections written in the text, with exact case, even though value still
// finds inherited keys for an unwritten dotted name.
TEST(IniDialect, SectionsExistOnlyWhenWritten) {
  auto file = IniFile::parse("[localhost]\nusers = a\n[empty]\n");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->hasSection("localhost"));
  EXPECT_TRUE(file->hasSection("empty"));
  EXPECT_FALSE(file->hasSection("localhost.test"));
  EXPECT_FALSE(file->hasSection("LOCALHOST"));
  EXPECT_EQ(file->value("localhost.test", "users"), "a");
  EXPECT_EQ(file->value("nowhere", "users"), "");
}

// A chain of n references, resolved one level per round.
std::string referenceChain(int n) {
  std::string text = "[s]\n";
  // For n = 2 this writes k0 = %(k1)s, k1 = %(k2)s and k2 = end, so k0 needs two rounds to reach
  // end.
  for (int i = 0; i < n; ++i) text += fmt::format("k{} = %(k{})s\n", i, i + 1);
  text += fmt::format("k{} = end\n", n);
  return text;
}

TEST(IniDialect, ReferencesStopAfter99Rounds) {
  // A chain of exactly kMaxReferenceRounds resolves fully; one more leaves k0 as the reference to
  // the key that holds end.
  auto deep = IniFile::parse(referenceChain(kMaxReferenceRounds));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->value("s", "k0"), "end");
  auto deeper = IniFile::parse(referenceChain(kMaxReferenceRounds + 1));
  ASSERT_TRUE(deeper);
  EXPECT_EQ(deeper->value("s", "k0"), fmt::format("%(k{})s", kMaxReferenceRounds + 1));
}

TEST(IniDialect, ReferenceExpansionIsBounded) {
  // Each level doubles the text: 2^40 bytes unless bounded.
  std::string text = "[s]\n";
  for (int i = 0; i < 40; ++i) text += fmt::format("k{} = %(k{})s%(k{})s\n", i, i + 1, i + 1);
  text += "k40 = xxxxxxxx\n";
  auto file = IniFile::parse(text);
  ASSERT_TRUE(file);
  // However deep the doubling goes, the resolved value must stay within kMaxIniValueSize.
  EXPECT_LE(file->value("s", "k0").size(), kMaxIniValueSize);
}

TEST(IniDialect, FaultsNameTheLine) {
  // The NUL case builds its string with an explicit length of 11, the ten text bytes plus the NUL,
  // which a plain literal would drop.
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"[s]\nno separator here\n", "第2行: 格式错误，无法识别的行"},
      {"[server\nk = v\n", "第1行: 格式错误，节标题缺少结尾的 \"]\""},
      {"[]\n", "第1行: 格式错误，节名为空"},
      {"[s] extra\n", "第1行: 格式错误，节标题的 \"]\" 之后有多余的内容"},
      {"[s]\n = v\n", "第2行: 格式错误，键名为空"},
      {"[s]\nk = `abc\nmore\n", "第2行: 格式错误，以 ` 开始的值没有结束的 `"},
      {"[s]\nk = \"\"\"abc\n", "第2行: 格式错误，以 \"\"\" 开始的值没有结束的 \"\"\""},
      {"[s]\nk = `a\nb`\nbad\n", "第4行: 格式错误，无法识别的行"},
      {"[s]\nk = a\\\nb\nbad\n", "第4行: 格式错误，无法识别的行"},
      {std::string("[s]\nk = v\n\0", 11), "第3行: 编码错误，含有NUL字节，不是文本文件"},
      {"[s]\nk = \xff\xfe\n", "第2行: 编码错误，含有无效的UTF-8字节，不是文本文件"},
      {"k = \xed\xa0\x80\n", "第1行: 编码错误，含有无效的UTF-8字节"},  // a UTF-16 surrogate
      {"k = \xc0\xaf\n", "第1行: 编码错误，含有无效的UTF-8字节"},      // an overlong form
  };
  for (const auto& c : cases) {
    auto file = IniFile::parse(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_NE(file.error().text().find(c.want), std::string::npos)
        << "got: " << file.error().text() << "\nwant: " << c.want;
  }
  // A section header with a trailing comment is fine; so is UTF-8 text.
  EXPECT_TRUE(IniFile::parse("[s] # note\nk = 中文 ✓\n"));
}

// A leading 0 means octal, so 025 is 21 and 08 is a syntax error; 0x in either case, 0o and 0b
// pick other bases. A single underscore may sit between digits or right after the prefix, but not
// at either end or doubled, and no blanks are allowed. The whole int64_t range is accepted, while
// 0x1 followed by sixteen hex zeros is 2^64 and out of range.
TEST(IniInt, Forms) {
  struct Case {
    const char* text;
    int64_t want;
  } ok[] = {
      {"2525", 2525},
      {"025", 21},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"-42", -42},
      {"+7", 7},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : ok) {
    auto v = parseInt(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(*v, c.want) << c.text;
  }
  const char* syntax[] = {"", "abc", "12a", "1__0", "_1", "1_", "0x", "08", " 1", "1.5", "--1", "+", "0b2"};
  for (const char* t : syntax) {
    auto v = parseInt(t);
    ASSERT_FALSE(v) << t;
    EXPECT_EQ(v.error().text(), fmt::format("整数 \"{}\" 错误: 语法无效", t));
  }
  for (const char* t : {"9223372036854775808", "-9223372036854775809", "0x1_0000_0000_0000_0000"}) {
    auto v = parseInt(t);
    ASSERT_FALSE(v) << t;
    EXPECT_EQ(v.error().text(), fmt::format("整数 \"{}\" 错误: 超出范围", t));
  }
}

// Each word is accepted in lowercase, uppercase or with a capital first letter, while tRue and Y
// are refused. value_or supplies the opposite default, so a refused word fails the check.
TEST(IniBool, Words) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"}) {
    EXPECT_EQ(parseBool(t).value_or(false), true) << t;
  }
  for (const char* t : {"0", "f", "F", "false", "FALSE", "False", "NO", "no", "No", "n", "OFF", "off", "Off"}) {
    EXPECT_EQ(parseBool(t).value_or(true), false) << t;
  }
  for (const char* t : {"enabled", "Y", "tRue", "", "2"}) {
    auto v = parseBool(t);
    ASSERT_FALSE(v) << t;
    EXPECT_EQ(v.error().text(), fmt::format("布尔值 \"{}\" 错误: 无效", t));
  }
}

TEST(IniLoad, RefusesWhatIsNotAConfigFile) {
  test::TempDir dir;
  // A section line plus kMaxIniFileSize bytes of comment puts the file over the size limit.
  test::writeFile(dir / "big.ini", "[s]\n" + std::string(kMaxIniFileSize, '#'));
  // The literal is split after \x7f because a hex escape would otherwise take in the hex digit E
  // that follows; the explicit length 10 keeps the embedded NUL bytes.
  test::writeFile(dir / "bin.ini", std::string("\x7f"
                                               "ELF\x02\x01\x01\0\0\0",
                                               10));
  test::writeFile(dir / "ok.ini", "[s]\nk = v\n");

  auto big = IniFile::load((dir / "big.ini").string());
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("过大"), std::string::npos) << big.error().text();

  auto bin = IniFile::load((dir / "bin.ini").string());
  ASSERT_FALSE(bin);
  EXPECT_NE(bin.error().text().find("不是文本文件"), std::string::npos) << bin.error().text();

  // A directory is refused as not a regular file, and a missing file's error names its path.
  auto folder = IniFile::load(dir.str());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().text().find("不是普通文件"), std::string::npos) << folder.error().text();

  auto missing = IniFile::load((dir / "missing.ini").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing.ini"), std::string::npos);

  auto ok = IniFile::load((dir / "ok.ini").string());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value("s", "k"), "v");
}

}  // namespace
}  // namespace pw::config
