/*
 * Tests UserTable, which maps domains to users to stored passwords. domains and userNames list
 * their entries in byte order. isLocalDomain, hasUser, checkPassword and checkAddress match
 * exactly, letter case included. localDomain alone ignores ASCII case, and it returns the spelling
 * stored in the table. checkAddress tries each split of the address at an '@' whose domain part is
 * in the table.
 */
#include "auth/user_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pw::auth {
namespace {

const UserTable kTable(UserTable::Domains{
    {"b.test", {{"bob", "bob-pw"}, {"a@x", "at-pw"}}},
    {"a.test", {{"alice", "alice-pw"}}},
    {"x@b.test", {{"a", "inner-pw"}}},
    {"empty.test", {}},
});

TEST(UserTable, DomainsAndNamesInByteOrder) {
  // The domains come out in byte order, not in the order they were given.
  EXPECT_EQ(kTable.domains(), (std::vector<std::string>{"a.test", "b.test", "empty.test", "x@b.test"}));
  EXPECT_EQ(kTable.userNames("b.test"), (std::vector<std::string>{"a@x", "bob"}));
  EXPECT_TRUE(kTable.userNames("empty.test").empty());
  EXPECT_TRUE(kTable.userNames("none.test").empty());
}

TEST(UserTable, LookupsAreExact) {
  EXPECT_TRUE(kTable.isLocalDomain("a.test"));
  EXPECT_TRUE(kTable.isLocalDomain("empty.test"));  // local without users
  EXPECT_FALSE(kTable.isLocalDomain("A.test"));
  EXPECT_FALSE(kTable.isLocalDomain("none.test"));
  EXPECT_TRUE(kTable.hasUser("a.test", "alice"));
  EXPECT_FALSE(kTable.hasUser("a.test", "Alice"));
  EXPECT_FALSE(kTable.hasUser("b.test", "alice"));
  // A domain with no users has no user by any name, the empty one included.
  EXPECT_FALSE(kTable.hasUser("empty.test", ""));
}

TEST(UserTable, LocalDomainIgnoresLetterCaseAndGivesTheTableSpelling) {
  // a.test and A.TEST differ only in case, so localDomain has to choose between them.
  const UserTable table(UserTable::Domains{{"Mixed.Test", {}}, {"a.test", {}}, {"A.TEST", {}}});
  struct Case {
    const char* domain;
    std::optional<std::string_view> found;
  } cases[] = {
      {"a.test", "a.test"},         {"A.TEST", "A.TEST"},  // an exact match wins
      {"A.test", "A.TEST"},                                // else the first in byte order
      {"mixed.test", "Mixed.Test"}, {"MIXED.TEST", "Mixed.Test"}, {"mixed.test.", std::nullopt},
      {"ixed.test", std::nullopt},  {"", std::nullopt},           {"b.test", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.localDomain(c.domain), c.found) << c.domain;
  }
  // A domain with no users is still found by its folded name.
  EXPECT_EQ(kTable.localDomain("EMPTY.test"), "empty.test");  // local without users
  // Everything else stays exact.
  EXPECT_FALSE(table.isLocalDomain("mixed.test"));
  EXPECT_FALSE(kTable.hasUser("A.TEST", "alice"));
  EXPECT_FALSE(kTable.checkPassword("A.TEST", "alice", "alice-pw"));
}

TEST(UserTable, CheckPasswordComparesEveryByte) {
  EXPECT_TRUE(kTable.checkPassword("a.test", "alice", "alice-pw"));
  EXPECT_FALSE(kTable.checkPassword("a.test", "alice", "Alice-pw"));
  EXPECT_FALSE(kTable.checkPassword("a.test", "alice", "alice-pw "));
  EXPECT_FALSE(kTable.checkPassword("a.test", "alice", "alice-p"));
  EXPECT_FALSE(kTable.checkPassword("a.test", "alice", std::string("alice-pw\0", 9)));
  // A password is checked only against the named domain's user, never another domain's.
  EXPECT_FALSE(kTable.checkPassword("b.test", "alice", "alice-pw"));  // another domain's user
  EXPECT_FALSE(kTable.checkPassword("none.test", "alice", "alice-pw"));
}

TEST(UserTable, CheckAddressTriesEveryMatchingDomain) {
  EXPECT_TRUE(kTable.checkAddress("alice@a.test", "alice-pw"));
  EXPECT_FALSE(kTable.checkAddress("alice", "alice-pw"));
  // The domain part of an address must match exactly; there is no case folding here.
  EXPECT_FALSE(kTable.checkAddress("alice@A.TEST", "alice-pw"));
  // With no '@' there is no split, so no user is found.
  EXPECT_FALSE(kTable.checkAddress("alicea.test", "alice-pw"));
  // "a@x@b.test": user "a@x" of b.test, or user "a" of x@b.test.
  EXPECT_TRUE(kTable.checkAddress("a@x@b.test", "at-pw"));
  EXPECT_TRUE(kTable.checkAddress("a@x@b.test", "inner-pw"));
  EXPECT_FALSE(kTable.checkAddress("a@x@b.test", "bob-pw"));
}

TEST(UserTable, AnEmptyTableKnowsNobody) {
  const UserTable none;
  EXPECT_TRUE(none.domains().empty());
  EXPECT_FALSE(none.isLocalDomain(""));
  // "@" splits into an empty user and an empty domain, which an empty table cannot hold.
  EXPECT_FALSE(none.checkAddress("@", ""));
}

}  // namespace
}  // namespace pw::auth
