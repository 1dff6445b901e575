// Folders of the store: the folder name codec (a table), the state file,
// and the registry's folder life cycle with a restart in between.
#include <gtest/gtest.h>

#include <optional>

#include "base/fs.h"
#include "store/folder_names.h"
#include "store/folder_state.h"
#include "store/raw_files.h"
#include "store/registry.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace pw::store {
namespace {

// One table row: a folder name and the stem it takes in file names, or nullopt when the name is
// refused.
struct NameCase {
  std::string name;
  std::optional<std::string> stem;  // nullopt: refused
};

// "%" is escaped as "%25", "/" as "%2F" and a leading "." as "%2E". Spaces, "&" and non-ASCII
// UTF-8 pass through unchanged. Refused are: the empty name, "." and ".." segments, empty
// segments, INBOX in any case (also as a parent), control bytes, invalid UTF-8 and names over the
// length limit. Seventy "%" signs are short enough as a name, but each becomes three bytes, so the
// 210-byte stem is too long.
TEST(FolderNames, Table) {
  const NameCase cases[] = {
      {"Sent", "Sent"},
      {"Sent Items", "Sent Items"},
      {"Tom & Jerry", "Tom & Jerry"},
      {"100%", "100%25"},
      {"%2F", "%252F"},
      {"Archive/2024", "Archive%2F2024"},
      {"a/b/c", "a%2Fb%2Fc"},
      {"Entwürfe", "Entwürfe"},
      {"已发送", "已发送"},
      {"日本/東京", "日本%2F東京"},
      {".hidden", "%2Ehidden"},
      {"a/.b", "a%2F.b"},
      {"a.b", "a.b"},
      {"x.mailboxes", "x.mailboxes"},
      {"x.mailbox", std::nullopt},
      {"x.mailbox/y", "x.mailbox%2Fy"},
      {"Inboxes", "Inboxes"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"../x", std::nullopt},
      {"/a", std::nullopt},
      {"a/", std::nullopt},
      {"a//b", std::nullopt},
      {"INBOX", std::nullopt},
      {"inbox", std::nullopt},
      {"INBOX/sub", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\nb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\x7f", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"caf\xc3", std::nullopt},
      {std::string(201, 'x'), std::nullopt},
      {std::string(70, '%'), std::nullopt},  // its stem is too long
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // folderNameProblem is falsy for an accepted name.
    EXPECT_EQ(!folderNameProblem(c.name), c.stem.has_value());
    if (!c.stem) continue;
    // Each accepted name must encode to its stem and decode back to the same name.
    EXPECT_EQ(folderStem(c.name), *c.stem);
    EXPECT_EQ(folderNameOfStem(*c.stem), c.name);
  }
}

TEST(FolderNames, OnlyTheStemsOfValidNamesAreAccepted) {
  // Decoding is strict. It accepts only a stem exactly as folderStem would write it, so the
  // following give nullopt: lowercase "%2f", cut-off escapes, needless escapes ("%41", or "x%2E"
  // where the dot is not leading), a raw "/" or leading ".", and stems of refused names.
  for (const char* stem : {"a%2f", "a%2", "%", "a%41", "x%2E", ".hidden", "a/b", "%2E%2E", "INBOX", ""}) {
    EXPECT_EQ(folderNameOfStem(stem), std::nullopt) << stem;
  }
}

TEST(FolderNames, SpecialUse) {
  // Special use is given only for exact, case-sensitive, top-level names.
  EXPECT_EQ(specialUseOf("Sent"), "\\Sent");
  EXPECT_EQ(specialUseOf("Junk"), "\\Junk");
  EXPECT_EQ(specialUseOf("sent"), "");
  EXPECT_EQ(specialUseOf("Archive/2024"), "");
}

TEST(FolderState, RoundTripAndDamage) {
  FolderState s;
  s.nextUidValidity = 1700000010;
  s.uidValidity = {{"Sent", 1700000001}, {"Tom & Jerry/Über", 1700000002}};
  s.subscribed = {"INBOX", "Sent"};
  // Encoding and then decoding gives an equal state. Input without the header line decodes to
  // nullopt.
  EXPECT_EQ(decodeFolderState(encodeFolderState(s)), s);
  EXPECT_EQ(decodeFolderState("garbage\n"), std::nullopt);
  EXPECT_EQ(decodeFolderState(""), std::nullopt);
  // Lines that do not parse, or name what cannot be a folder, are skipped;
  // no UIDVALIDITY in the file can be handed out again.
  auto d = decodeFolderState(
      "postwick-folders 1\nnext-uidvalidity 5\nuidvalidity 9 A\nuidvalidity x B\nuidvalidity 3 ..\n"
      "subscribed a//b\nsubscribed INBOX\nwhat\n");
  // "9 A" is kept. Four lines are skipped: "x B" (not a number), "3 .." (not a folder name),
  // "a//b" and "what".
  ASSERT_TRUE(d);
  EXPECT_EQ(d->uidValidity, (std::map<std::string, uint32_t>{{"A", 9}}));
  EXPECT_EQ(d->subscribed, (std::set<std::string>{"INBOX"}));
  // The stored value of 5 is raised to 10, one past the largest UIDVALIDITY (9) found in the file.
  EXPECT_EQ(d->nextUidValidity, 10u);
  // With next at 10, a floor of 3 yields 10 and a floor of 100 yields 100. The larger of the two
  // is handed out.
  EXPECT_EQ(d->takeUidValidity(3), 10u);
  EXPECT_EQ(d->takeUidValidity(100), 100u);
}

constexpr char kUser[] = "user@example.com";

// Runs a registry over a temporary data directory. The user's folder files live in
// "<user>.folders".
class FoldersTest : public ::testing::Test {
 protected:
  std::string dir() const { return (tmp_.path() / "maildata").string(); }
  std::string folderDir() const { return dir() + "/" + kUser + ".folders"; }
  std::vector<std::string> names(Registry& reg, bool subscribedOnly = false) {
    auto list = reg.listFolders(kUser);
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> out;
    for (const auto& f : *list) {
      if (!subscribedOnly || f.subscribed) out.push_back(f.name);
    }
    return out;
  }
  // Adds one message with a raw file to a folder; returns its UID.
  uint32_t add(Registry& reg, const std::string& folder, const std::string& subject) {
    auto mb = reg.getFolder(kUser, folder);
    EXPECT_TRUE(mb) << mb.error().text();
    auto e = test::message(subject);
    e->Read = true;
    e->Flags = std::vector<std::string>{"\\Flagged"};
    const std::string raw = "Subject: " + subject + "\r\n\r\nbody\r\n";
    auto uids = (*mb)->addMessages(Registry::mailboxKey(kUser, folder), {Mailbox::NewMessage{e, raw, {}}});
    EXPECT_TRUE(uids) << uids.error().text();
    return uids && !uids->empty() ? uids->front() : 0;
  }

  pw::test::TempDir tmp_;
};

// Three registries work in turn over one directory. Each block ends its registry, so the next one
// knows only what the files hold.
TEST_F(FoldersTest, LifeCycleAcrossRestarts) {
  uint32_t sentValidity = 0;
  {
    Registry reg(dir());
    // First use: INBOX and the standard folders, subscribed, with special use.
    auto list = reg.listFolders(kUser);
    ASSERT_TRUE(list) << list.error().text();
    // The first listing creates INBOX and five standard folders. INBOX comes first and the others
    // follow in name order.
    EXPECT_EQ(names(reg), (std::vector<std::string>{"INBOX", "Archive", "Drafts", "Junk", "Sent", "Trash"}));
    EXPECT_EQ(names(reg, true), names(reg));
    for (const auto& f : *list) {
      if (f.name == "Sent") {
        EXPECT_EQ(f.specialUse, "\\Sent");
        sentValidity = f.uidValidity;
      }
      if (f.name == "INBOX") {
        // INBOX has UIDVALIDITY 1, and each standard folder gets a larger value.
        EXPECT_EQ(f.uidValidity, 1u);
      }
    }
    EXPECT_GT(sentValidity, 1u);
    EXPECT_TRUE(fs::fileExists(mailboxPath(dir(), Registry::mailboxKey(kUser, "Sent"))));
    // A folder's mailbox file is "<stem>.mailbox.json" inside the user's folder directory.
    EXPECT_TRUE(fs::fileExists(folderDir() + "/Sent.mailbox.json"));

    // The trailing "/" is accepted, and the missing parent "Projects" is created.
    ASSERT_TRUE(reg.createFolder(kUser, "Projects/Über & Co/"));  // makes "Projects" too
    EXPECT_EQ(reg.createFolder(kUser, "Projects").error().text(), "邮箱已存在: Projects");
    // The existence check matches INBOX in any case.
    EXPECT_EQ(reg.createFolder(kUser, "inbox").error().text(), "邮箱已存在: inbox");
    EXPECT_FALSE(reg.createFolder(kUser, "a/../b"));
    // UIDs start at 1 in each folder.
    EXPECT_EQ(add(reg, "Projects/Über & Co", "one"), 1u);
    EXPECT_EQ(add(reg, "Projects/Über & Co", "two"), 2u);
    ASSERT_TRUE(reg.setSubscribed(kUser, "Projects/Über & Co", true));
    ASSERT_TRUE(reg.setSubscribed(kUser, "Junk", false));
    EXPECT_EQ(reg.deleteFolder(kUser, "Projects").error().text(), "邮箱含有子邮箱，不能删除: Projects");
    EXPECT_EQ(reg.deleteFolder(kUser, "INBOX").error().text(), "不能删除收件箱");
    EXPECT_EQ(reg.getFolder(kUser, "Nope").error().text(), "没有这个邮箱: Nope");
  }
  {
    Registry reg(dir());  // a restart: everything from the files
    // The parent "Projects" is listed but was never subscribed, and Junk was unsubscribed, so
    // neither appears in the subscribed list.
    EXPECT_EQ(names(reg), (std::vector<std::string>{"INBOX", "Archive", "Drafts", "Junk", "Projects",
                                                    "Projects/Über & Co", "Sent", "Trash"}));
    EXPECT_EQ(names(reg, true),
              (std::vector<std::string>{"INBOX", "Archive", "Drafts", "Projects/Über & Co", "Sent", "Trash"}));
    EXPECT_EQ(*reg.uidValidity(kUser, "Sent"), sentValidity);
    const uint32_t oldValidity = *reg.uidValidity(kUser, "Projects/Über & Co");

    // RENAME takes the folders below along, with UIDs, flags, raw files,
    // UIDVALIDITY and subscription.
    ASSERT_TRUE(reg.renameFolder(kUser, "Projects", "Old/Projects"));
    EXPECT_EQ(names(reg), (std::vector<std::string>{"INBOX", "Archive", "Drafts", "Junk", "Old", "Old/Projects",
                                                    "Old/Projects/Über & Co", "Sent", "Trash"}));
    // The child keeps its UIDVALIDITY, so clients can go on using its UIDs.
    EXPECT_EQ(*reg.uidValidity(kUser, "Old/Projects/Über & Co"), oldValidity);
    auto mb = reg.getFolder(kUser, "Old/Projects/Über & Co");
    ASSERT_TRUE(mb);
    Listing l = (*mb)->list();
    ASSERT_EQ(l.entries.size(), 2u);
    EXPECT_EQ(l.entries[1].marks.uid, 2u);
    EXPECT_TRUE(l.entries[1].marks.read);
    EXPECT_EQ(*l.entries[1].marks.flags, (std::vector<std::string>{"\\Flagged"}));
    auto raw = l.entries[1].email->rawData();
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "Subject: two\r\n\r\nbody\r\n");
    // No raw file is left under the child's old stem.
    EXPECT_FALSE(fs::fileExists(folderDir() + "/Projects%2FÜber & Co.raw"));
    EXPECT_FALSE(reg.getFolder(kUser, "Projects"));

    // DELETE, then CREATE again: empty, with a new UIDVALIDITY.
    ASSERT_TRUE(reg.deleteFolder(kUser, "Old/Projects/Über & Co"));
    EXPECT_FALSE(fs::fileExists(folderDir() + "/Old%2FProjects%2FÜber & Co.raw"));
    EXPECT_FALSE(fs::fileExists(folderDir() + "/Old%2FProjects%2FÜber & Co.mailbox.json"));
    // After the delete, the handle taken before it is marked retired.
    EXPECT_TRUE((*mb)->retired());
    ASSERT_TRUE(reg.createFolder(kUser, "Old/Projects/Über & Co"));
    // The recreated folder's UIDVALIDITY is larger, so UIDs from before the delete cannot be mixed
    // up with the new ones.
    EXPECT_GT(*reg.uidValidity(kUser, "Old/Projects/Über & Co"), oldValidity);
    auto again = reg.getFolder(kUser, "Old/Projects/Über & Co");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->list().entries.size(), 0u);
    // The retired mailbox writes nothing more.
    EXPECT_FALSE((*mb)->addMessages(Registry::mailboxKey(kUser, "Old/Projects/Über & Co"),
                                    {Mailbox::NewMessage{test::message("late"), "x", {}}}));
    // This deletes a standard folder, to check in the next registry that it is not recreated.
    ASSERT_TRUE(reg.deleteFolder(kUser, "Junk"));
  }
  Registry reg(dir());
  // A deleted standard folder is not made again.
  EXPECT_EQ(names(reg), (std::vector<std::string>{"INBOX", "Archive", "Drafts", "Old", "Old/Projects",
                                                  "Old/Projects/Über & Co", "Sent", "Trash"}));
}

// A delete is cut short: the mailbox file is gone but the raw file remains. recoverJournals must
// remove the rest, and the folder must stay gone.
TEST_F(FoldersTest, LeftoversOfAnInterruptedDeleteAreRemoved) {
  {
    Registry reg(dir());
    ASSERT_TRUE(reg.createFolder(kUser, "Gone"));
    add(reg, "Gone", "m");
    ASSERT_TRUE(reg.getFolder(kUser, "Gone"));
    reg.shutdown();
  }
  // A crash after the record of the delete (the mailbox file removed).
  ASSERT_TRUE(fs::removeFile(folderDir() + "/Gone.mailbox.json"));
  ASSERT_TRUE(fs::fileExists(folderDir() + "/Gone.raw"));
  Registry reg(dir());
  reg.recoverJournals();
  EXPECT_FALSE(fs::fileExists(folderDir() + "/Gone.raw"));
  EXPECT_FALSE(fs::fileExists(folderDir() + "/Gone.mailbox.journal"));
  EXPECT_FALSE(reg.getFolder(kUser, "Gone"));
}

// A change that lives only in the folder's journal must reach the folder's mailbox file after
// recoverJournals at the next start.
TEST_F(FoldersTest, JournalOfAFolderIsRecoveredAtStart) {
  {
    Registry reg(dir());
    ASSERT_TRUE(reg.createFolder(kUser, "Kept"));
    add(reg, "Kept", "m");  // on disk in the journal; no fold (no shutdown)
  }
  Registry reg(dir());
  reg.recoverJournals();  // (a background fold may have come first)
  // Reads at most 1 MiB.
  auto bytes = fs::readFile(folderDir() + "/Kept.mailbox.json", 1 << 20);
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("\"subject\": \"m\""), std::string::npos);
}

}  // namespace
}  // namespace pw::store
