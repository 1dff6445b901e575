/*
 * Tests password checking. A stored value that isCryptHash recognizes (the yescrypt, sha512crypt,
 * sha256crypt and bcrypt 2b/2y forms in kHashes) is verified as a hash. Any other value, "$1$" and
 * "$2a$" included, is compared as clear text, byte for byte. A recognized but malformed hash
 * matches nothing, not even itself. hashPassword makes salted yescrypt hashes, and UserTable
 * verifies through the same rules.
 */
#include "auth/password.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/user_table.h"
#include "base/crypt_format.h"

namespace pw::auth {
namespace {

// Hashes of "s3cret pass" by each method (fixed salts; bcrypt at its lowest
// cost to keep the test quick).
struct HashCase {
  const char* method;
  const char* hash;
};
// Every entry hashes the same password; the 2b and 2y entries differ only in their prefix.
const HashCase kHashes[] = {
    {"yescrypt", "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$9D5RovS/HuknGI0.ktF/JBj1lhaH1xkbCFp3CJ3OVL/"},
    {"sha512crypt",
     "$6$saltsalt$osX/3U830g/zrFjlLO4TCL7anTNnqPEtGZkQlCTVqQ4pIrvUWJgcB5qXW3Wio7X4AzYGVHZaxr6U8FI7Xf77C/"},
    {"sha256crypt", "$5$saltsalt$PSOaQ1.uAjoqVUkrZPH7nqXa/TZbB4/.vAbfkDlIjN2"},
    {"bcrypt 2b", "$2b$04$abcdefghijklmnopqrstuuoBpIrM0OnplXjsOI8DWYJTHUhJDuUv."},
    {"bcrypt 2y", "$2y$04$abcdefghijklmnopqrstuuoBpIrM0OnplXjsOI8DWYJTHUhJDuUv."},
};

TEST(Password, EachHashKindVerifies) {
  for (const auto& c : kHashes) {
    EXPECT_TRUE(isCryptHash(c.hash)) << c.method;
    EXPECT_TRUE(passwordMatches(c.hash, "s3cret pass")) << c.method;
    EXPECT_FALSE(passwordMatches(c.hash, "s3cret pas")) << c.method;
    // A trailing NUL is not ignored: the 12-byte string is a different password.
    EXPECT_FALSE(passwordMatches(c.hash, std::string("s3cret pass\0", 12))) << c.method;
    EXPECT_FALSE(passwordMatches(c.hash, c.hash)) << c.method << ": the hash itself is no password";
    EXPECT_FALSE(passwordMatches(c.hash, "")) << c.method;
  }
}

TEST(Password, ClearTextComparesEveryByte) {
  EXPECT_TRUE(passwordMatches("alice-pw", "alice-pw"));
  // An empty clear-text value matches only an empty input.
  EXPECT_TRUE(passwordMatches("", ""));
  for (const char* other : {"alice-p", "alice-pw ", "Alice-pw", "", "alice-pwalice-pw"}) {
    EXPECT_FALSE(passwordMatches("alice-pw", other)) << other;
  }
  EXPECT_FALSE(passwordMatches("alice-pw", std::string("alice-pw\0", 9)));
  // Not one of the verified methods: clear text, "$1$" included.
  for (const char* clear : {"$1$abc$def", "$x$", "y$abc", " $6$abc", "$2a$04$abc"}) {
    EXPECT_FALSE(isCryptHash(clear)) << clear;
    // A value that is not a recognized hash is clear text, so it matches itself.
    EXPECT_TRUE(passwordMatches(clear, clear)) << clear;
  }
}

TEST(Password, AMalformedHashMatchesNothing) {
  // A recognized prefix with a broken body never falls back to clear text, so neither itself nor
  // an empty input matches.
  for (const char* bad : {"$6$", "$y$", "$y$nonsense", "$2b$99$x", "$5$salt$short"}) {
    EXPECT_FALSE(passwordMatches(bad, bad)) << bad;
    EXPECT_FALSE(passwordMatches(bad, "")) << bad;
  }
}

TEST(Password, HashPasswordMakesAFreshYescryptHash) {
  auto a = hashPassword("correct horse");
  auto b = hashPassword("correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("$y$")) << *a;
  // Equal passwords give different hashes, so a new salt is drawn on each call.
  EXPECT_NE(*a, *b) << "a fresh salt each time";
  EXPECT_TRUE(passwordMatches(*a, "correct horse"));
  EXPECT_FALSE(passwordMatches(*a, "correct horse "));
  // A password with an embedded NUL makes hashing fail.
  EXPECT_FALSE(hashPassword(std::string("a\0b", 3)));
}

TEST(Password, TheUserTableTakesHashes) {
  // alice is stored as a hash and bob as clear text in the same table.
  const UserTable table(UserTable::Domains{{"a.test", {{"alice", kHashes[0].hash}, {"bob", "bob-pw"}}}});
  EXPECT_TRUE(table.checkAddress("alice@a.test", "s3cret pass"));
  // Presenting the stored hash as the password does not log in.
  EXPECT_FALSE(table.checkAddress("alice@a.test", kHashes[0].hash));
  EXPECT_TRUE(table.checkAddress("bob@a.test", "bob-pw"));
}

}  // namespace
}  // namespace pw::auth
