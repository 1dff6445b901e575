// IMAPMailbox: the engine's view of one of a user's mailboxes (INBOX or a
// folder) over the shared mailbox of the store's registry (for INBOX, the one
// SMTP delivery fills and POP3 reads). It holds no messages of its own; every
// operation finds the Mailbox in the registry by its store key
// (store::Registry::mailboxKey: the address for INBOX).
//
// Numbering: every stored record is a message, deleted-marked ones included
// (they carry \Deleted until EXPUNGE, UID EXPUNGE, CLOSE, MOVE or a POP3 QUIT
// removes them), in list order; a message's sequence number is its position
// in the list, its UID the stored UID. UID validity is 1 for INBOX and the
// folder's own for a folder (the registry's); the next UID is the mailbox's
// NextUID.
//
// Flags: \Seen is the record's read mark, \Deleted its deleted mark; every
// other flag (\Answered, \Flagged, \Draft and keywords) is an entry of its
// flag list, at most kMaxStoredFlags of them, each at most kMaxFlagBytes
// long. \Recent is never stored: a message is recent while it is unread.
//
// The file is the reference: refreshMailbox() reloads the mailbox file (the
// store's refreshFromFiles, with its conversion and repair rules) when this
// view last loaded it more than kReloadInterval ago, replacing the shared
// list for every service. The store keeps a reload from falling between a
// delivery and its record, and from dropping a change of marks made here.
//
// Files: fetch.cpp (ListMessages), search_flags.cpp (SearchMessages,
// UpdateMessagesFlags), copy_append.cpp (CopyMessages, MoveMessages,
// CheckAppend, CreateMessage), mailbox_view.cpp (the rest).
//
// Threads: a view belongs to one connection (one thread at a time); the
// mailbox it reaches is shared and locked as store/mailbox.h says.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imap/engine/backend_interface.h"
#include "store/registry.h"

namespace pw::imap {

inline constexpr const char* kInboxName = "INBOX";
// The largest message APPEND stores (a message sent by SMTP may be as large).
inline constexpr uint64_t kMaxAppendBytes = 64ull << 20;
// A view reloads the mailbox file when its last load is older than this.
inline constexpr std::chrono::seconds kReloadInterval{3};
// Bounds of a message's flag list (\Answered, \Flagged, \Draft and
// keywords), and how many keywords SELECT lists in FLAGS.
inline constexpr std::size_t kMaxStoredFlags = 64;
inline constexpr std::size_t kMaxFlagBytes = 128;
inline constexpr std::size_t kMaxListedKeywords = 256;

// Flags sorted by where a record keeps them (STORE's and APPEND's): \Seen
// and \Deleted as its marks, \Answered, \Flagged, \Draft and keywords in
// its flag list, without repeats (compared without regard to case); \Recent
// is skipped. Any other system flag, a flag longer than kMaxFlagBytes, and
// more than kMaxStoredFlags flags are refused.
struct SortedFlags {
  bool seen = false;
  bool deleted = false;
  std::vector<std::string> listed;  // for the flag list, without repeats
};
Result<SortedFlags> sortFlags(const std::vector<std::string>& flags);

// The marks of one stored message, copied under the mailbox's lock, with its
// record (whose content needs no lock) and its numbers.
struct MessageSnapshot {
  store::EmailPtr email;
  uint32_t uid = 0;
  bool read = false;
  bool deleted = false;
  std::vector<std::string> flags;
  uint32_t seq = 0;  // its sequence number: its position in the stored list
};

// The records of `mailbox` in list order with their marks, their number and
// their largest UID, from one listing (store::Mailbox::list).
struct MailboxSnapshot {
  std::vector<MessageSnapshot> messages;
  uint32_t total = 0;
  uint32_t maxUid = 0;
  uint32_t nextUID = 1;
};
MailboxSnapshot snapshotMailbox(const store::Mailbox& mailbox);
// As above for the records whose UID is in `uids` only (the counts and the
// highest UID still describe the whole mailbox). Copies only those records.
MailboxSnapshot snapshotMailbox(const store::Mailbox& mailbox, const SeqSet& uids);
// The same UIDs in the store's terms (`*` stays `*`), compacted
// (SeqSet::compacted).
store::UIDSet toUIDSet(const SeqSet& uids);

class IMAPMailbox final : public Mailbox {
 public:
  // The view of `folder` of the user `address`; `attributes` are what LIST
  // shows of it.
  IMAPMailbox(std::string address, store::Registry* registry, std::string folder = kInboxName,
              std::vector<std::string> attributes = {"\\Noinferiors"});

  std::string Name() const override;
  MailboxInfo Info() const override;
  Result<MailboxStatus> Status(const std::vector<StatusItem>& items) override;
  pw::Status SetSubscribed(bool subscribed) override;
  pw::Status Check() override;
  pw::Status ListMessages(bool uid, const SeqSet& set, const std::vector<FetchItem>& items, MessageSink& sink) override;
  Result<std::vector<uint32_t>> SearchMessages(bool uid, const SearchKey& criteria) override;
  pw::Status UpdateMessagesFlags(bool uid, const SeqSet& set, FlagOp op,
                                 const std::vector<std::string>& flags) override;
  Result<CopyUids> CopyMessages(bool uid, const SeqSet& set, const std::string& destName) override;
  Result<CopyUids> MoveMessages(bool uid, const SeqSet& set, const std::string& destName) override;
  pw::Status CheckAppend(uint64_t size) override;
  Result<AppendUid> CreateMessage(const std::vector<std::string>& flags, const std::optional<DateTime>& date,
                                  const LiteralData& message) override;
  pw::Status Expunge() override;
  pw::Status ExpungeMessages(const SeqSet& uids) override;
  Result<std::vector<uint32_t>> VisibleUids() override;
  Result<std::unique_ptr<ChangeWatch>> WatchChanges() override;
  Result<std::vector<FlagChange>> FlagChanges(std::optional<uint64_t>& cursor) override;

  // Reloads the mailbox file when this view's last load is older than
  // kReloadInterval; a failed reload leaves the list as it was and returns
  // the error. Error "邮箱不存在" when the registry has no mailbox for the user.
  pw::Status refreshMailbox();
  // Loads the mailbox file now (store::Mailbox::refreshFromFiles: the newer
  // of the current and the older file, converting an older file to the
  // current name, repairing UIDs and NextUID, filling empty bodies of
  // messages that had content, and saving after a conversion or repair).
  pw::Status loadUserEmails();

  // The store key of the mailbox (the user's address for INBOX).
  const std::string& username() const { return username_; }

 private:
  // The registered mailbox, or nullptr.
  store::MailboxPtr lookup() const;
  Result<CopyUids> copyTo(bool uid, const SeqSet& set, const std::string& destName, bool move);

  std::string address_;
  std::string folder_;
  std::vector<std::string> attributes_;
  std::string username_;  // the store key: what the store's operations take as the user name
  store::Registry* registry_;
  std::optional<std::chrono::steady_clock::time_point> lastLoadTime_;  // none: never loaded
};

}  // namespace pw::imap
