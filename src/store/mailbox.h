// One user's mailbox: the ordered message list, the next UID, the lock, and
// the mailbox file (`<dataDir>/<address>.mailbox.json`, layout in mailbox_json.h).
//
// Locking
//  - `mu` (not re-entrant) guards `Emails`, `emailsAbsent`, `NextUID` and the
//    marks of the records (email.h). The operations below that are not named
//    *Locked take `mu` themselves: never call them while holding it. Code that
//    works on the list directly (POP3, the IMAP view) holds `mu` and may call
//    the *Locked variants.
//  - Lock order: registry, then the delivery guard, then `mu`. No code that
//    holds `mu` enters the registry.
//  - The delivery guard keeps "add a delivered message + save it" and "reload
//    the mailbox from its file" from interleaving: deliveries hold it shared
//    (so that concurrent deliveries still share one write), a reload holds it
//    exclusively, around loadFromFile and everything that decides on the result.
//
// Saving
//  - A save encodes a snapshot of the list taken under `mu`; each record's
//    content JSON is encoded once and kept (email.h says why content never
//    changes), and the file is written straight from those pieces, so a save
//    costs little more than the write itself.
//  - The write is atomic and durable (fs::writeFileAtomic): a failed or
//    interrupted save leaves the previous file as it was.
//  - Saves of one mailbox are grouped: when several callers save at the same
//    moment, one write of the latest snapshot serves them all. Every save
//    returns only once a write that holds the caller's snapshot is durable, so
//    a reply sent after it never promises more than the disk holds.
//
// Raw messages (raw_files.h)
//  - Each message may have its raw file in `<dataDir>/<address>.raw/`. Loads
//    (loadFromDisk, and loadFromFile when given the address) link every
//    loaded record to its raw file before the records are shared, so the link
//    is content like any other (email.h) and is read without a lock.
//  - Expunges remove the raw files of the removed records after the save
//    that drops them succeeded; after a failed save they stay, since the file
//    still holds their messages.
//  - Orphans are removed only by removeOrphanRawFiles, which must not run
//    while a delivery may be between its raw write and its save (see there).
//
// The file as last written or read
//  - After each save and each load the mailbox notes the identity of the file
//    it wrote or read (device, inode, size, modification and change times).
//    While the file on disk still has that identity, the list in memory holds
//    everything the file holds (plus changes not saved yet), so a reload of
//    it can be skipped (fileUnchanged). Any other writer of the file changes
//    its identity: a write is a new file renamed into place.
//
// The `Emails` list may hold null pointers only inside the registry's load
// (between loadFromDisk and validateMailbox); mailboxes handed out never do.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "store/email.h"
#include "store/group_commit.h"
#include "store/paths.h"

namespace pw::store {

// The fixed host part of generated message identifiers: "<ID@postwick.local>".
inline constexpr std::string_view kMessageIdHost = "postwick.local";

class Mailbox {
 public:
  explicit Mailbox(std::string dataDir = std::string(kDataDir));
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // ---- state, guarded by mu ----
  std::mutex mu;
  EmailList Emails;           // arrival order; deleted-marked records stay until expunged
  bool emailsAbsent = false;  // the list is absent (written as null); cleared by AddEmail
  uint32_t NextUID = 1;       // the UID the next message without one gets

  // ---- operations that take mu ----

  // Gives `email` an ID (UUID v4), a UID (NextUID, which rises by one) and a
  // MessageID ("<ID@postwick.local>") where it has none, and appends it.
  // Nothing is saved.
  void AddEmail(EmailPtr email);
  // The records not marked deleted, in list order (a new list).
  EmailList GetEmails();
  EmailList ListIMAPEmails() { return GetEmails(); }
  // Marks the first record with this ID that is not marked deleted as read.
  bool MarkAsRead(const std::string& id);
  // Marks the record at `index` (1-based, deleted-marked records counted) deleted;
  // false when index is 0 or past the end.
  bool DeleteEmail(uint32_t index);
  // The length of the list (deleted-marked records counted) and NextUID, read
  // together.
  struct Counts {
    std::size_t emails = 0;
    uint32_t nextUID = 1;
  };
  Counts counts();
  // Removes every deleted-marked record and saves when it removed any; returns
  // the number removed. A failed save is logged, not returned; the list stays
  // expunged. `username` names the file and the log lines.
  int ExpungeDeletedEmails(const std::string& username);

  // Writes the mailbox to `<dataDir>/<username>.mailbox.json` (see Saving).
  // Errors: "用户名不能为空", the data directory or the write failing.
  Status saveToDisk(const std::string& username);
  // Loads the current file, else the older one, replacing the list (null
  // entries included) and NextUID (1 when 0); when neither exists, makes the
  // mailbox empty and saves it. A failed load leaves the mailbox unchanged.
  Status loadFromDisk(const std::string& username);
  // Replaces the list by the non-null entries of the file at `filePath` and
  // NextUID by its next_uid (1 when 0). Errors: "邮箱文件不存在: <path>",
  // "读取邮箱文件失败: ...", "解析邮箱JSON数据失败: ...", "加载的邮箱没有有效邮件".
  // A record of the file whose content equals the record of the same ID in
  // memory does not replace it: the record in memory stays (with its raw
  // message and encoded JSON, and in every list handed out) and takes the
  // file's marks. Other records are new objects.
  Status loadFromFile(const std::string& filePath);
  // As above, and links the loaded records to their raw files in the folder
  // of `username` (records kept from memory keep theirs).
  Status loadFromFile(const std::string& filePath, const std::string& username);

  // ---- raw message files (see Raw messages) ----

  // Writes the raw message of the record `id` durably as its raw file, or,
  // when `linkFrom` names the raw file of another copy of the same delivery,
  // links that file (writing when the link fails). Returns the path. Takes no
  // lock; the caller (a delivery) holds lockForDelivery() from before this
  // call until the save that records the message, so that no orphan cleanup
  // sees the file before its message is saved.
  Result<std::string> storeRawMessage(const std::string& username, const std::string& id, std::string_view bytes,
                                      const std::string& linkFrom = {});
  // Removes the raw files of `removed` (records already dropped and saved).
  // Failures are logged. Takes no lock.
  void removeRawFiles(const EmailList& removed);
  // Removes every raw file of `username`'s folder whose message is not in the
  // list, and leftovers of interrupted raw writes. Takes mu to read the list.
  // Race-free only when no delivery to this mailbox can sit between its raw
  // write and its save: call it before the mailbox is handed to anyone (the
  // registry's first load) or while holding lockForReload() (the IMAP reload),
  // which waits for every delivery in progress and holds off new ones.
  void removeOrphanRawFiles(const std::string& username);

  // ---- for callers that hold mu ----

  EmailList getEmailsLocked() const;
  // As saveToDisk, for a caller that holds mu (it stays held during the write;
  // prefer releasing mu and calling saveToDisk when nothing else must happen
  // under the same lock).
  Status saveToDiskLocked(const std::string& username);
  // Drops every deleted-marked record (IMAP expunge); the list becomes absent
  // when nothing remains. Returns the number removed, and adds the removed
  // records to `removed` when given (for removeRawFiles after the save).
  // Nothing is saved.
  int removeDeletedLocked(EmailList* removed = nullptr);

  // The list and next UID, to put back after a failed reload.
  struct State {
    EmailList emails;
    bool emailsAbsent = false;
    uint32_t nextUID = 1;
  };
  State stateLocked() const;
  void restoreLocked(State state);
  // For code that changes the list in a way the file does not hold and that
  // a save may not follow (records dropped): the list then matches no known
  // file, so the next reload reads the file again.
  void forgetFileLocked();

  // ---- the delivery guard (see Locking) ----
  std::shared_lock<std::shared_mutex> lockForDelivery() { return std::shared_lock(deliveryGuard_); }
  std::unique_lock<std::shared_mutex> lockForReload() { return std::unique_lock(deliveryGuard_); }

  const std::string& dataDir() const { return dataDir_; }
  // True when the file at `path` is exactly the one this mailbox last saved
  // or loaded (see The file as last written or read). Takes no lock of mu.
  bool fileUnchanged(const std::string& path) const;
  // Writes made and bytes written by this mailbox's saves.
  GroupCommit::Stats saveStats() const { return commits_.stats(); }

  // Used by the registry: loadFromDisk that also tells which file it read.
  Status loadFromDisk(const std::string& username, std::string* pathRead);

 private:
  struct Snapshot;
  std::shared_ptr<Snapshot> snapshotLocked(const std::string& path);
  Status commitSave(const std::string& username, std::shared_ptr<Snapshot> snapshot);
  // Links each record of `list` to its raw file (records not yet shared).
  void attachRawFiles(const std::string& username, EmailList& list) const;

  // The identity of a file on disk; none when it cannot be read.
  struct FileStamp {
    std::string path;
    fs::FileVersion version;
    bool operator==(const FileStamp&) const = default;
  };
  static std::optional<FileStamp> stampOf(const std::string& path);
  // A load replaced the list (with mu held): notes the file it read, when it
  // did not change while being read (`before` and `after` agree).
  void noteLoadedLocked(const std::optional<FileStamp>& before, const std::optional<FileStamp>& after);
  // A save of a snapshot taken at load generation `gen` wrote `path`.
  void noteSaved(const std::string& path, uint64_t gen);

  const std::string dataDir_;
  uint64_t loadGen_ = 0;  // guarded by mu; rises whenever a load replaces the list
  mutable std::mutex stampMu_;
  std::optional<FileStamp> stamp_;  // guarded by stampMu_
  uint64_t stampGen_ = 0;           // guarded by stampMu_: loadGen_ as last seen by it
  std::shared_mutex deliveryGuard_;
  uint64_t saveSeq_ = 0;  // guarded by mu
  GroupCommit commits_;
};

using MailboxPtr = std::shared_ptr<Mailbox>;

}  // namespace pw::store
