// The INBOX view against other users of the same mailbox at the same time:
// a reload never drops a message delivered at that moment, nor a mark that
// another connection changed; a login never hands a delivery an unloaded
// mailbox.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "imap/service/imap_backend.h"
#include "imap/service/mailbox_view.h"
#include "service_test_util.h"

namespace pw::imap {
namespace {

using test::DataDir;
using test::kUser;

store::EmailPtr delivered(const std::string& subject) {
  auto e = std::make_shared<store::Email>();
  e->From = "sender@example.org";
  e->To = std::vector<std::string>{kUser};
  e->Subject = subject;
  e->setBody("body of " + subject);
  e->Date = Time::fromCivil(2024, 1, 2, 3, 4, 5, 0, 0);
  e->Size = 100;
  e->ContentType = "text/plain";
  e->Flags = std::vector<std::string>{};
  return e;
}

// As SMTP intake delivers.
void deliver(store::Mailbox& mb, const std::string& subject) {
  std::string rawFile;
  ASSERT_TRUE(mb.deliver(kUser, delivered(subject), "Subject: " + subject + "\r\n\r\nbody\r\n", rawFile));
}

std::set<std::string> storedSubjects(const DataDir& data) {
  std::set<std::string> out;
  for (const auto& entry : data.stored().entries) out.insert(entry.email->Subject);
  return out;
}

TEST(ViewConcurrency, ReloadsNeverDropDeliveriesOrSavedMarks) {
  DataDir data;
  store::MailboxPtr mb = data.registry().initMailbox(kUser);
  ASSERT_NE(mb, nullptr);
  constexpr int kDeliverers = 3;
  constexpr int kEach = 20;
  std::atomic<int> running{kDeliverers};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kDeliverers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) deliver(*mb, fmt::format("t{} m{}", t, i));
      --running;
    });
  }
  // Views that reload at every step, as fresh connections do.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (running.load() > 0) {
        IMAPMailbox view(kUser, &data.registry());
        if (!view.loadUserEmails()) ++failures;
        if (!view.Status({StatusItem::Messages})) ++failures;
      }
    });
  }
  // A connection that marks every message read, and one that lists them.
  threads.emplace_back([&] {
    IMAPMailbox view(kUser, &data.registry());
    while (running.load() > 0) {
      if (!view.UpdateMessagesFlags(true, *SeqSet::parse("1:*"), FlagOp::Add, {"\\Seen"})) ++failures;
    }
  });
  threads.emplace_back([&] {
    IMAPMailbox view(kUser, &data.registry());
    while (running.load() > 0) {
      test::RecordSink sink;
      if (!view.ListMessages(true, *SeqSet::parse("1:*"), {FetchItem{FetchItem::Kind::Flags, false, {}, {}}}, sink)) {
        ++failures;
      }
      (void)view.SearchMessages(true, SearchKey{});
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  // A last mark of every message, then a reload: nothing is lost.
  IMAPMailbox view(kUser, &data.registry());
  ASSERT_TRUE(view.UpdateMessagesFlags(true, *SeqSet::parse("1:*"), FlagOp::Add, {"\\Seen"}));
  ASSERT_TRUE(view.loadUserEmails());
  std::set<std::string> want;
  for (int t = 0; t < kDeliverers; ++t) {
    for (int i = 0; i < kEach; ++i) want.insert(fmt::format("t{} m{}", t, i));
  }
  EXPECT_EQ(storedSubjects(data), want);
  const store::Listing listing = mb->list();
  ASSERT_EQ(listing.entries.size(), want.size());
  std::set<uint32_t> uids;
  for (const store::Listed& entry : listing.entries) {
    EXPECT_TRUE(entry.marks.read) << entry.email->Subject;
    uids.insert(entry.marks.uid);
  }
  EXPECT_EQ(uids.size(), want.size());
}

TEST(ViewConcurrency, ALoginNeverHandsADeliveryAnUnloadedMailbox) {
  const auto users =
      std::make_shared<const auth::UserTable>(auth::UserTable::Domains{{"example.com", {{"user", "secret"}}}});
  for (int round = 0; round < 10; ++round) {
    DataDir data;
    data.writeCurrent({{.uid = 1, .subject = "a"}, {.uid = 2, .subject = "b"}, {.uid = 3, .subject = "c"}}, 4);
    IMAPBackend backend(users, &data.registry());
    std::thread login([&] { EXPECT_TRUE(backend.Login({}, kUser, "secret")); });
    std::thread delivery([&] {
      store::MailboxPtr mb = data.registry().getOrCreateMailbox(kUser);
      ASSERT_NE(mb, nullptr);
      deliver(*mb, "new");
    });
    login.join();
    delivery.join();
    EXPECT_EQ(storedSubjects(data), (std::set<std::string>{"a", "b", "c", "new"}));
  }
}

}  // namespace
}  // namespace pw::imap
