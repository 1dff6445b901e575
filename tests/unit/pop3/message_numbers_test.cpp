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

// "1:a 3:c" : the available numbers with their IDs.
std::string shown(const MessageNumbers& m) {
  std::string out;
  for (const auto& n : m.availableLocked()) {
    if (!out.empty()) out += ' ';
    out += std::to_string(n.number) + ":" + n.email->ID;
  }
  return out;
}

TEST(MessageNumbers, PositionsWhileNothingChanges) {
  auto l = list({"a", "b", "c"});
  l[1]->Deleted = true;  // marked before login: keeps its place, never listed
  MessageNumbers m;
  m.bindLocked(l);
  m.syncLocked(l);
  EXPECT_EQ(shown(m), "1:a 3:c");
  EXPECT_EQ(m.availableLocked(2), nullptr);
  EXPECT_EQ(m.recordLocked(2), l[1]);
  l[1]->Deleted = false;  // RSET anywhere brings it back at its place
  EXPECT_EQ(shown(m), "1:a 2:b 3:c");
  for (int64_t n : std::initializer_list<int64_t>{0, -1, 4, INT64_MAX, INT64_MIN}) EXPECT_EQ(m.availableLocked(n), nullptr) << n;
}

TEST(MessageNumbers, RemovalsReplacementsAndAppends) {
  auto l = list({"a", "b", "c", "d"});
  MessageNumbers m;
  m.bindLocked(l);

  // Removal of b (another session's QUIT): the others keep their numbers.
  store::EmailList afterQuit = {l[0], l[2], l[3]};
  m.syncLocked(afterQuit);
  EXPECT_EQ(shown(m), "1:a 3:c 4:d");

  // Reload: every record replaced by a new one with the same ID, one dropped,
  // one new; the order of the file kept.
  store::EmailList reloaded = {rec("a"), rec("d"), rec("e")};
  m.syncLocked(reloaded);
  EXPECT_EQ(shown(m), "1:a 4:d 5:e");
  EXPECT_EQ(m.recordLocked(4), reloaded[1]);  // marks go to the new record

  // Delivery: appended records get the next numbers (fast path).
  reloaded.push_back(rec("f"));
  m.syncLocked(reloaded);
  EXPECT_EQ(shown(m), "1:a 4:d 5:e 6:f");
  EXPECT_EQ(m.size(), 6u);
}

TEST(MessageNumbers, DuplicateIDsAreMatchedInOrder) {
  auto l = list({"x", "x", "y"});
  MessageNumbers m;
  m.bindLocked(l);
  store::EmailList reloaded = {rec("x"), rec("x"), rec("y")};
  m.syncLocked(reloaded);
  EXPECT_EQ(m.recordLocked(1), reloaded[0]);
  EXPECT_EQ(m.recordLocked(2), reloaded[1]);
  EXPECT_EQ(m.recordLocked(3), reloaded[2]);
  EXPECT_EQ(m.size(), 3u);
}

TEST(MessageNumbers, AGoneMessageNeverComesBackUnderAnotherNumber) {
  auto l = list({"a", "b"});
  MessageNumbers m;
  m.bindLocked(l);
  m.syncLocked({l[1]});
  EXPECT_EQ(shown(m), "2:b");
  m.syncLocked({l[1], l[0]});  // the same record again (an older file read back)
  EXPECT_EQ(shown(m), "1:a 2:b");
  EXPECT_EQ(m.size(), 2u);
}

}  // namespace
}  // namespace pw::pop3
