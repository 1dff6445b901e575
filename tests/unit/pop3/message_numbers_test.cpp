#include "pop3/message_numbers.h"

#include <gtest/gtest.h>

namespace pw::pop3 {
namespace {

store::EmailPtr rec(const std::string& id) {
  auto e = std::make_shared<store::Email>();
  e->ID = id;
  return e;
}

store::EmailList list(std::initializer_list<std::string> ids) {
  store::EmailList l;
  for (const auto& id : ids) l.push_back(rec(id));
  return l;
}

// "1:a 3:c" : the numbers whose message is present, with their IDs.
std::string shown(const MessageNumbers& m) {
  std::string out;
  for (const auto& n : m.present()) {
    if (!out.empty()) out += ' ';
    out += std::to_string(n.number) + ":" + n.email->ID;
  }
  return out;
}

TEST(MessageNumbers, PositionsWhileNothingChanges) {
  auto l = list({"a", "b", "c"});
  MessageNumbers m;
  m.bind(l);
  m.sync(l);
  EXPECT_EQ(shown(m), "1:a 2:b 3:c");
  EXPECT_EQ(m.record(2), l[1]);
  for (int64_t n : std::initializer_list<int64_t>{0, -1, 4, INT64_MAX, INT64_MIN}) EXPECT_EQ(m.record(n), nullptr) << n;
}

TEST(MessageNumbers, RemovalsReplacementsAndAppends) {
  auto l = list({"a", "b", "c", "d"});
  MessageNumbers m;
  m.bind(l);

  // Removal of b (another session's QUIT): the others keep their numbers.
  store::EmailList afterQuit = {l[0], l[2], l[3]};
  m.sync(afterQuit);
  EXPECT_EQ(shown(m), "1:a 3:c 4:d");

  // Reload: every record replaced by a new one with the same ID, one dropped,
  // one new; the order of the file kept.
  store::EmailList reloaded = {rec("a"), rec("d"), rec("e")};
  m.sync(reloaded);
  EXPECT_EQ(shown(m), "1:a 4:d 5:e");
  EXPECT_EQ(m.record(4), reloaded[1]);

  // Delivery: appended records get the next numbers (fast path).
  reloaded.push_back(rec("f"));
  m.sync(reloaded);
  EXPECT_EQ(shown(m), "1:a 4:d 5:e 6:f");
  EXPECT_EQ(m.size(), 6u);
}

TEST(MessageNumbers, DuplicateIDsAreMatchedInOrder) {
  auto l = list({"x", "x", "y"});
  MessageNumbers m;
  m.bind(l);
  store::EmailList reloaded = {rec("x"), rec("x"), rec("y")};
  m.sync(reloaded);
  EXPECT_EQ(m.record(1), reloaded[0]);
  EXPECT_EQ(m.record(2), reloaded[1]);
  EXPECT_EQ(m.record(3), reloaded[2]);
  EXPECT_EQ(m.size(), 3u);
}

TEST(MessageNumbers, AGoneMessageNeverComesBackUnderAnotherNumber) {
  auto l = list({"a", "b"});
  MessageNumbers m;
  m.bind(l);
  m.sync({l[1]});
  EXPECT_EQ(shown(m), "2:b");
  m.sync({l[1], l[0]});  // the same record again (an older file read back)
  EXPECT_EQ(shown(m), "1:a 2:b");
  EXPECT_EQ(m.size(), 2u);
}

}  // namespace
}  // namespace pw::pop3
