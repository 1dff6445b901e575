// Raw message files beside the mailbox file: written before the record of
// their message, found again after a restart, removed by expunges once the
// removal is on disk, orphans removed at the first load, unsafe IDs ignored.
#include "store/raw_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "store/mailbox.h"
#include "store/registry.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace pw::store {
namespace {

namespace sfs = std::filesystem;
using test::message;

constexpr const char* kUser = "user@example.com";

class RawFilesTest : public ::testing::Test {
 protected:
  sfs::path maildata() const { return tmp_.path() / "maildata"; }
  sfs::path rawDirPath() const { return maildata() / (std::string(kUser) + ".raw"); }
  sfs::path rawFilePath(const std::string& id) const { return rawDirPath() / (id + ".eml"); }

  // Delivers one message the way the SMTP intake does.
  EmailPtr deliver(Mailbox& mb, const std::string& subject, const std::string& raw) {
    auto e = message(subject);
    e->ID = "id-" + subject;
    test::deliver(mb, kUser, e, raw);
    return e;
  }

  pw::test::TempDir tmp_;
};

TEST(RawIds, OnlyPlainNamesMakeARawFile) {
  struct Case {
    std::string id;
    bool safe;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"id_1-A", true},
      {std::string(kMaxRawIdBytes, 'a'), true},
      {std::string(kMaxRawIdBytes + 1, 'a'), false},
      {"", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"a\\b", false},
      {"a.eml", false},
      {std::string("a\0b", 3), false},
      {"a b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSafeRawId(c.id), c.safe) << c.id;
    EXPECT_EQ(rawPath("d", "u@x", c.id).empty(), !c.safe) << c.id;
  }
  EXPECT_EQ(rawPath("d", "u@x", "abc"), "d/u@x.raw/abc.eml");
}

TEST_F(RawFilesTest, RawMessagesSurviveARestartWithoutBeingHeldInMemory) {
  const std::string raw = "Subject: one\r\n\r\nbody\r\n.\r\n";
  std::string mailboxBefore;
  {
    Registry reg(maildata().string());
    auto mb = reg.getOrCreateMailbox(kUser);
    ASSERT_TRUE(mb);
    auto e = deliver(*mb, "one", raw);
    EXPECT_FALSE(e->holdsRawBytes());
    EXPECT_EQ(*e->rawData(), raw);
    ASSERT_TRUE(mb->saveToDisk(kUser).has_value());
    mailboxBefore = pw::test::readFile(maildata() / (std::string(kUser) + ".mailbox.json"));
  }
  // The mailbox file names no raw file; a restart finds it by the ID.
  EXPECT_EQ(mailboxBefore.find(".eml"), std::string::npos);
  EXPECT_EQ(mailboxBefore.find(".raw"), std::string::npos);
  Registry reg(maildata().string());
  auto mb = reg.getOrCreateMailbox(kUser);
  ASSERT_TRUE(mb);
  auto list = mb->GetEmails();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0]->hasRawData());
  EXPECT_FALSE(list[0]->holdsRawBytes());
  ASSERT_TRUE(list[0]->rawData());
  EXPECT_EQ(*list[0]->rawData(), raw);
  // Saving it again writes the same mailbox file.
  ASSERT_TRUE(mb->saveToDisk(kUser).has_value());
  EXPECT_EQ(pw::test::readFile(maildata() / (std::string(kUser) + ".mailbox.json")), mailboxBefore);
  // Backups copy the mailbox file only.
  for (const auto& f : sfs::directory_iterator(maildata() / "backups")) {
    EXPECT_EQ(f.path().extension(), ".json") << f.path();
  }
}

// What a download needs to know of a raw file (its size, whether it can go
// out as it is) is learnt from its bytes at delivery, or by the first reader
// after a restart, and kept: raw files never change.
TEST_F(RawFilesTest, ARecordLearnsItsRawFilesSizeAndWireFormOnce) {
  struct Case {
    std::string raw;
    bool wireForm;
  };
  const std::vector<Case> cases = {
      {"Subject: a\r\n\r\nbody\r\n", true},        {"Subject: a\r\n\r\nends without a break", false},
      {"Subject: a\r\n\r\nbare\nline\r\n", false}, {"Subject: a\r\n\r\n.dot\r\n", false},
      {".Subject: a\r\n\r\nbody\r\n", false},      {"Subject: a\r\n\r\nbody.\r\nand. more\r\n", true},
  };
  Mailbox mb(maildata().string());
  std::vector<EmailPtr> delivered;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto e = deliver(mb, "m" + std::to_string(i), cases[i].raw);
    EXPECT_EQ(e->rawInWireForm(), cases[i].wireForm) << i;
    EXPECT_EQ(e->rawSize(), cases[i].raw.size()) << i;
    delivered.push_back(e);
  }
  // A record read back knows nothing until a reader notes the bytes.
  Email loaded(*delivered[0]);
  loaded.setRawFile(rawFilePath(delivered[0]->ID).string());
  EXPECT_EQ(loaded.rawInWireForm(), std::nullopt);
  EXPECT_EQ(loaded.rawSize(), cases[0].raw.size());
  EXPECT_TRUE(loaded.noteRawBytes(*loaded.rawData()));
  EXPECT_EQ(loaded.rawInWireForm(), true);
  // Kept: the size is not looked up again (the file is gone, the size stays).
  ASSERT_TRUE(sfs::remove(rawFilePath(delivered[0]->ID)));
  EXPECT_EQ(loaded.rawSize(), cases[0].raw.size());
  EXPECT_EQ(Email(loaded).rawInWireForm(), true);  // a copy keeps what was learnt
  // Another file, another message: nothing carries over.
  loaded.setRawFile(rawFilePath(delivered[1]->ID).string());
  EXPECT_EQ(loaded.rawInWireForm(), std::nullopt);
  EXPECT_EQ(loaded.rawSize(), cases[1].raw.size());
}

// A raw file is appended to what the buffer holds, read whole whether its
// size is known or not; a file that no longer has the size learnt is still
// read whole, and one that is gone leaves the buffer as it was.
TEST_F(RawFilesTest, ARawFileIsAppendedWholeWithOrWithoutItsSizeKnown) {
  Mailbox mb(maildata().string());
  const std::string raw = "Subject: a\r\n\r\nbody\r\n";
  auto delivered = deliver(mb, "m", raw);
  Email e(*delivered);
  const std::string path = rawFilePath(delivered->ID).string();
  e.setRawFile(path);  // knows nothing yet
  for (int pass : {1, 2}) {
    std::string out = "head:";
    ASSERT_TRUE(e.appendRawFile(out, 8)) << pass;
    EXPECT_EQ(out, "head:" + raw) << pass;
    EXPECT_GE(out.capacity(), out.size() + 8) << pass;
    EXPECT_EQ(e.rawSize(), raw.size()) << pass;  // learnt by the first read
  }
  pw::test::writeFile(path, raw + "longer\r\n");
  std::string out;
  ASSERT_TRUE(e.appendRawFile(out));
  EXPECT_EQ(out, raw + "longer\r\n");
  ASSERT_TRUE(sfs::remove(path));
  out = "kept";
  EXPECT_FALSE(e.appendRawFile(out));
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(e.rawData(), nullptr);
}

TEST_F(RawFilesTest, AThousandMessagesAfterARestartHoldNoRawBytes) {
  constexpr int kCount = 1000;
  {
    Mailbox mb(maildata().string());
    for (int i = 0; i < kCount; ++i) {
      auto e = message("m" + std::to_string(i));
      e->ID = "m" + std::to_string(i);
      // Written plainly: durability is not what this test is about.
      sfs::create_directories(rawDirPath());
      pw::test::writeFile(rawFilePath(e->ID), std::string(4096, 'x'));
      mb.AddEmail(e);
    }
    ASSERT_TRUE(mb.saveToDisk(kUser).has_value());
  }
  Registry reg(maildata().string());
  auto mb = reg.getOrCreateMailbox(kUser);
  ASSERT_TRUE(mb);
  auto list = mb->GetEmails();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kCount));
  for (const auto& e : list) {
    EXPECT_TRUE(e->hasRawData());
    EXPECT_FALSE(e->holdsRawBytes());
  }
  EXPECT_EQ(list[kCount - 1]->rawData()->size(), 4096u);
  EXPECT_FALSE(list[kCount - 1]->holdsRawBytes());  // reading does not keep it
}

// The messages delivered before a stop may be in the journal only: the first
// load replays it before it looks for orphans.
TEST_F(RawFilesTest, TheFirstLoadRemovesOrphansAndLeftoversButKeepsEveryMessage) {
  {
    Registry reg(maildata().string());
    auto mb = reg.getOrCreateMailbox(kUser);
    ASSERT_TRUE(mb);
    deliver(*mb, "kept", "Subject: kept\r\n\r\nx\r\n");
    deliver(*mb, "marked", "Subject: marked\r\n\r\nx\r\n");
    ASSERT_TRUE(mb->DeleteEmail(2));
    // A crash between a raw write and its record: the raw file has no message.
    ASSERT_TRUE(writeRawFile(rawFilePath("id-crashed").string(), "Subject: lost\r\n\r\n").has_value());
  }
  pw::test::writeFile(rawDirPath() / "id-x.eml.tmp-0123456789abcdef", "partial");
  pw::test::writeFile(rawDirPath() / "notes.txt", "not ours");
  Registry reg(maildata().string());
  auto mb = reg.getOrCreateMailbox(kUser);
  ASSERT_TRUE(mb);
  EXPECT_FALSE(sfs::exists(rawFilePath("id-crashed")));
  EXPECT_FALSE(sfs::exists(rawDirPath() / "id-x.eml.tmp-0123456789abcdef"));
  EXPECT_TRUE(sfs::exists(rawDirPath() / "notes.txt"));
  EXPECT_TRUE(sfs::exists(rawFilePath("id-kept")));
  EXPECT_TRUE(sfs::exists(rawFilePath("id-marked")));  // marked, not expunged
  auto listed = mb->list().entries;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed[0].marks.deleted);
  EXPECT_TRUE(listed[1].marks.deleted);
}

TEST_F(RawFilesTest, AnExpungeRemovesRawFilesOnlyOnceTheRemovalIsOnDisk) {
  Registry reg(maildata().string());
  auto mb = reg.getOrCreateMailbox(kUser);
  ASSERT_TRUE(mb);
  deliver(*mb, "a", "Subject: a\r\n\r\nx\r\n");
  deliver(*mb, "b", "Subject: b\r\n\r\nx\r\n");
  ASSERT_TRUE(mb->DeleteEmail(1));
  // The removal's record cannot be written, or cannot be flushed.
  for (auto failing : {fs::WriteStep::Append, fs::WriteStep::AppendSync}) {
    test::ScopedFaultHook hook([&](fs::WriteStep step, const std::string& path) {
      return step == failing && path.ends_with(".mailbox.journal") ? ENOSPC : 0;
    });
    EXPECT_FALSE(mb->ExpungeDeletedEmails(kUser)) << static_cast<int>(failing);
    EXPECT_TRUE(sfs::exists(rawFilePath("id-a")));  // its message is still stored
    EXPECT_EQ(mb->counts().emails, 2u);
  }
  auto removed = mb->ExpungeDeletedEmails(kUser);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(sfs::exists(rawFilePath("id-a")));
  ASSERT_TRUE(mb->DeleteEmail(1));  // b, now first
  removed = mb->ExpungeDeletedEmails(kUser);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(sfs::exists(rawFilePath("id-b")));

  // The IMAP view's expunge of a message it names, not marked deleted.
  deliver(*mb, "c", "Subject: c\r\n\r\nx\r\n");
  deliver(*mb, "d", "Subject: d\r\n\r\nx\r\n");
  auto gone = mb->expunge(kUser, {"id-c"});
  ASSERT_TRUE(gone);
  ASSERT_EQ(gone->size(), 1u);
  EXPECT_EQ((*gone)[0]->ID, "id-c");
  EXPECT_FALSE(sfs::exists(rawFilePath("id-c")));
  EXPECT_TRUE(sfs::exists(rawFilePath("id-d")));
}

TEST_F(RawFilesTest, UnsafeOrMissingRawFilesFallBackToNoRawData) {
  // A mailbox file whose IDs could name other paths, and a message whose raw
  // file has gone.
  sfs::create_directories(maildata());
  sfs::create_directories(rawDirPath());
  pw::test::writeFile(maildata() / "secret.eml", "not a message");
  {
    Mailbox mb(maildata().string());
    for (const char* id : {"../secret", "gone"}) {
      auto e = message(id);
      e->ID = id;
      mb.AddEmail(e);
    }
    ASSERT_TRUE(mb.saveToDisk(kUser).has_value());
  }
  Registry reg(maildata().string());
  auto mb = reg.getOrCreateMailbox(kUser);
  ASSERT_TRUE(mb);
  for (const auto& e : mb->GetEmails()) {
    EXPECT_FALSE(e->hasRawData()) << e->ID;
    EXPECT_EQ(e->rawData(), nullptr) << e->ID;
  }
  EXPECT_TRUE(sfs::exists(maildata() / "secret.eml"));
  // A raw file that vanishes after the load gives no raw data either.
  auto e = message("late");
  e->setRawFile((rawDirPath() / "late.eml").string());
  EXPECT_EQ(e->rawData(), nullptr);
}

}  // namespace
}  // namespace pw::store
