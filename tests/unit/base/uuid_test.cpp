/*
 * Checks that newUUIDv4 yields lowercase version-4 UUIDs in canonical form and that a thousand
 * calls give no repeat.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace pw {
namespace {

TEST(Uuid, Version4CanonicalFormAndDistinct) {
  // The third group starts with version digit 4, the fourth with a variant digit from 8 to b.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string u = newUUIDv4();
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace pw
