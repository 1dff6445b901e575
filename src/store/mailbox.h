// One user's mailbox: the ordered message list, the next UID, its lock, the
// mailbox file (`<dataDir>/<address>.mailbox.json`, layout in mailbox_json.h)
// and the change journal beside it (`<address>.mailbox.journal`, journal.h).
//
// The store is closed: the list, the marks of its records and the lock are
// private, and every change goes through an operation below that takes its
// own locks and writes its own journal record. Callers get copies (list()
// gives each record with its marks as they were at one moment).
//
// Persistence
//  - A change is applied in memory and appended to the journal as one step
//    under the mailbox's lock; a change whose record cannot be written is not
//    applied (the caller gets the error).
//  - Deliveries and expunges return only once their record is on disk
//    (fdatasync; concurrent changes of one mailbox share one flush). Mark
//    changes return once their record is written to the journal (so they
//    survive a crash of the process) and are flushed within a second by the
//    registry's background flusher, or by the next flush of the journal.
//  - A fold writes the whole mailbox file from memory (fs::writeFileAtomic)
//    and then empties the journal of the records the file now holds. It runs
//    off the request path: the lock is held only to take the snapshot and to
//    cut the journal. saveToDisk is a fold made now.
//  - Loading decodes the file and replays the journal on top of it. Replay
//    is idempotent (an add whose ID is present is skipped, marks are
//    absolute, removing an absent ID does nothing), so a journal that the
//    file already holds changes nothing.
//
// Locking
//  - `mu_` (not re-entrant) guards the list, NextUID, the marks of the
//    records and the journal's end. No operation below may be called while a
//    callback of this mailbox runs (updateMarks).
//  - The change guard keeps "write a raw file, add its message" and "reload
//    the mailbox from its file" (which removes raw files without a message)
//    from interleaving. Deliveries hold it shared, a reload exclusively.
//    It is fair: a reload waits only for the deliveries already in
//    progress, and deliveries that arrive after it wait behind it. Mark
//    changes and expunges need no guard: a reload replays the journal under
//    `mu_`, so it sees every change made before it.
//  - `foldMu_` lets one fold or load at a time read the file and cut the
//    journal, so that a load never pairs a file with a journal cut for
//    another file. Lock order: the change guard, `foldMu_`, `mu_`.
//  - Lock order: registry, then a mailbox's locks as above.
//
// Raw messages (raw_files.h)
//  - Each message may have its raw file in `<dataDir>/<address>.raw/`. Loads
//    link every loaded record to its raw file before the records are shared.
//  - Expunges remove the raw files of the removed records after the record
//    that drops them is on disk.
//  - Orphans are removed only at the registry's first load and at a reload
//    that read the file, under the change guard.
//
// The file as last written or read
//  - After each fold and each load the mailbox notes the identity of the file
//    it wrote or read (device, inode, size, modification and change times).
//    While the file on disk still has that identity, the list in memory holds
//    everything the file and the journal hold, so a reload can be skipped.
//    Any other writer of the file changes its identity.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "store/email.h"
#include "store/fair_shared_mutex.h"
#include "store/group_commit.h"
#include "store/mailbox_json.h"
#include "store/paths.h"

namespace pw::store {

// The fixed host part of generated message identifiers: "<ID@postwick.local>".
inline constexpr std::string_view kMessageIdHost = "postwick.local";
// The error of every change to a retired mailbox (Mailbox::retire).
inline constexpr std::string_view kRetiredError = "邮箱已删除";

// One record with its marks, copied at one moment under the mailbox's lock.
struct Listed {
  EmailPtr email;  // content: read without a lock (email.h)
  MessageMarks marks;
  uint32_t position = 0;  // 1-based in the list, deleted-marked records counted
};

// Records of the list at one moment, and what the whole list held then.
struct Listing {
  std::vector<Listed> entries;
  uint32_t nextUID = 1;
  uint32_t messages = 0;  // records in the list, deleted-marked ones counted
  uint32_t maxUID = 0;    // their highest UID
  uint64_t version = 0;   // Mailbox::version() at that moment
};

// UIDs as inclusive ranges, in any order; either end may be kStar, the
// highest UID in the list (none when the list is empty), and a range whose
// ends are the wrong way round means the same range.
class UIDSet {
 public:
  static constexpr uint32_t kStar = 0;
  struct Range {
    uint32_t first = 1;
    uint32_t last = 1;
  };
  UIDSet() = default;
  explicit UIDSet(std::vector<Range> ranges) : ranges_(std::move(ranges)) {}
  const std::vector<Range>& ranges() const { return ranges_; }
  bool hasStar() const;

 private:
  std::vector<Range> ranges_;
};

class Journal;
enum class JournalKind : char;

class Mailbox {
 public:
  // `address` names the journal; a mailbox made without one learns it from
  // the first operation given a user name.
  explicit Mailbox(std::string dataDir = std::string(kDataDir), std::string address = {});
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  ~Mailbox();

  // ---- reading ----

  // Every record with its marks, in list order.
  Listing list() const;
  // The records whose UID is in `uids`, in list order. Copies only those.
  Listing list(const UIDSet& uids) const;
  // The records not marked deleted, in list order (a new list).
  EmailList GetEmails() const;
  EmailList ListIMAPEmails() const { return GetEmails(); }
  // The length of the list (deleted-marked records counted) and NextUID.
  struct Counts {
    std::size_t emails = 0;
    uint32_t nextUID = 1;
  };
  Counts counts() const;
  // What IMAP numbers: the records (deleted-marked ones counted), how many
  // of them are not read, their highest UID, and NextUID. Copies no record.
  struct Summary {
    uint32_t messages = 0;
    uint32_t unseen = 0;
    uint32_t maxUID = 0;
    uint32_t nextUID = 1;
  };
  Summary summary() const;
  // The UIDs of the records, in list order (UID 0 left out).
  std::vector<uint32_t> uids() const;
  // The distinct entries of the records' flag lists that are keywords (not
  // system flags, which start with a backslash), first spelling and first
  // appearance kept, at most `limit` of them.
  std::vector<std::string> keywords(std::size_t limit) const;
  // Rises whenever records are added, removed, replaced or reordered, a UID
  // changes or a deleted mark changes (not when only read marks or flags
  // do): a caller that keeps a listing may keep it while this stays.
  uint64_t version() const;
  // The records whose marks changed (through updateMarks and the like) after
  // `since`, a value this call returned before, in list order; `since` is
  // set to the count of mark changes now. Changes that a reload of the file
  // brings are not counted.
  Listing marksChangedSince(uint64_t& since) const;

  // ---- change notification ----

  // Wakes whoever waits on it when the mailbox changes in any way: a
  // delivery, an expunge, a reload, a change of any mark. Its descriptor
  // (an eventfd) becomes readable at the first change after it was made or
  // last cleared; poll() it, then clear() it before looking at the mailbox,
  // so that no change goes unnoticed. Made and used by one thread; the
  // mailbox signals it from any thread. Wake-ups may be spurious.
  class Watch {
   public:
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    int fd() const { return fd_; }
    void clear();

   private:
    friend class Mailbox;
    Watch(std::shared_ptr<const Mailbox> mailbox, int fd) : mailbox_(std::move(mailbox)), fd_(fd) {}
    std::shared_ptr<const Mailbox> mailbox_;
    int fd_;
  };
  // A new watch on `mailbox`, or the error of making its eventfd.
  static Result<std::unique_ptr<Watch>> watch(std::shared_ptr<const Mailbox> mailbox);

  // ---- changes ----

  // Delivers one local copy: writes its raw message as its raw file (or
  // links `sharedRaw`, the raw file of an earlier copy of the same delivery,
  // and sets it to this copy's file when empty), gives the record an ID, UID
  // and MessageID (as AddEmail), appends it and its journal record, and
  // returns once both are on disk. On failure nothing is left: no record in
  // memory or in the journal, no raw file of this copy.
  struct Delivered {
    std::size_t before = 0;  // list length before and after the add
    std::size_t after = 0;
  };
  Result<Delivered> deliver(const std::string& username, const EmailPtr& email, std::string_view raw,
                            std::string& sharedRaw);

  // Changes marks. `change` is called under the lock for every record in list
  // order, with a copy of its marks (the UID is not a mark it may change);
  // it returns true when it changed the copy, which then replaces the
  // record's marks. The changes are written to the journal before this
  // returns (flushed within a second). Returns how many records changed; on
  // an error nothing changed.
  using MarkChange = std::function<bool(const Email& email, MessageMarks& marks)>;
  Result<std::size_t> updateMarks(const std::string& username, const MarkChange& change);
  // As above for the records whose UID is in `uids` only (deleted-marked
  // ones included); `change` is also told each record's list position.
  using PlacedMarkChange = std::function<bool(const Email& email, MessageMarks& marks, uint32_t position)>;
  Result<std::size_t> updateMarks(const std::string& username, const UIDSet& uids, const PlacedMarkChange& change);

  // Removes every deleted-marked record and every record whose ID is in
  // `alsoIDs`, and returns once the removal is on disk; then removes their
  // raw files. Returns the records removed (none: nothing is written). On
  // an error nothing was removed.
  Result<EmailList> expunge(const std::string& username, const std::vector<std::string>& alsoIDs = {});
  // As expunge(), for the deleted-marked records whose UID is in `uids` only.
  Result<EmailList> expunge(const std::string& username, const UIDSet& uids);

  // Removes the records whose ID is in `ids` (and no other, deleted-marked or
  // not) as expunge() does: MOVE takes its messages out of the source this way.
  Result<EmailList> removeMessages(const std::string& username, const std::vector<std::string>& ids);

  // Adds messages that did not come by SMTP (APPEND, and the copies of COPY
  // and MOVE): each record gets a new ID (and a MessageID when it has none)
  // and the next UID, and keeps the marks it carries; its raw file is a second
  // name of `linkFrom` (the raw file of the message copied) or, when that is
  // empty or cannot be linked, the bytes `raw` (an error when those are empty
  // too). Returns the new UIDs in order once every record is on disk; on
  // failure none is added and no raw file of them is left.
  struct NewMessage {
    EmailPtr email;
    std::string_view raw;
    std::string linkFrom;
  };
  Result<std::vector<uint32_t>> addMessages(const std::string& username, const std::vector<NewMessage>& messages);

  // Ends this mailbox's use of its files (a folder deleted or renamed): waits
  // for the changes in progress, flushes the journal and, with `save`,
  // writes the whole mailbox file (so that it holds what the journal holds).
  // From then on every change fails with "邮箱已删除" and nothing is written
  // to the files; the caller may remove or rename them. Lists still read what
  // is in memory. When the save fails the mailbox stays in use.
  Status retire(const std::string& username, bool save);
  bool retired() const;

  // As expunge() (POP3 QUIT), with its log lines; an emptied list stays a
  // list. Returns the number removed, or the error (nothing removed then).
  Result<int> ExpungeDeletedEmails(const std::string& username, const std::vector<std::string>& alsoIDs = {});

  // Marks the first record with this ID that is not marked deleted as read
  // (journaled as updateMarks); false when none matched or the record could
  // not be written.
  bool MarkAsRead(const std::string& id);
  // Marks the record at `index` (1-based, deleted-marked records counted)
  // deleted (journaled); false when index is 0 or past the end.
  bool DeleteEmail(uint32_t index);

  // In memory only, for building a mailbox (tests, tools) before saveToDisk:
  // gives `email` an ID, a UID and a MessageID where it has none and appends
  // it. Mail arrives through deliver().
  void AddEmail(EmailPtr email);

  // ---- the files ----

  // Folds now: writes the whole mailbox file from memory and empties the
  // journal of what it holds. Errors: "用户名不能为空", the data directory
  // or the write failing.
  Status saveToDisk(const std::string& username);
  // Loads the current file, else the older one, replacing the list (null
  // entries included) and NextUID (1 when 0), and replays the journal; when
  // no file exists, makes the mailbox empty (replaying a journal left
  // without a file) and saves it. A failed load leaves the mailbox unchanged.
  Status loadFromDisk(const std::string& username);
  Status loadFromDisk(const std::string& username, std::string* pathRead);
  // Replaces the list by the non-null entries of the file at `filePath` and
  // NextUID by its next_uid (1 when 0). Errors: "邮箱文件不存在: <path>",
  // "读取邮箱文件失败: ...", "解析邮箱JSON数据失败: ...", "加载的邮箱没有有效邮件".
  // A record of the file whose content equals the record of the same ID in
  // memory does not replace it (it stays, in every list handed out, and takes
  // the file's marks). With `username` (without it, the address this
  // mailbox knows, if any), links the loaded records to their raw files and
  // replays the user's journal on top.
  Status loadFromFile(const std::string& filePath);
  Status loadFromFile(const std::string& filePath, const std::string& username);

  // The IMAP view's load: chooses the newer of the current and the older
  // file (the older one when equally old), reads it unless it is the file
  // this mailbox last wrote or read, replays the journal, converts an older
  // file to the current name, repairs missing or repeated UIDs and NextUID,
  // fills the empty body of a message that had content with a notice, and
  // saves after a conversion or repair. On failure the list is as before.
  Status refreshFromFiles(const std::string& username);

  // ---- background work (the registry's flusher) ----

  // Flushes the journal when it holds records written `flushAfter` ago or
  // earlier that are not flushed yet. Returns at once when there are none.
  void flushIfDue(std::chrono::steady_clock::duration flushAfter);
  // Folds when the journal is large against the file, or not empty and the
  // mailbox has been idle for `idle`. Returns at once otherwise.
  void foldIfDue(const std::string& username, std::chrono::steady_clock::duration idle);
  // Flushes and folds whatever the journal holds (clean shutdown).
  Status foldNow(const std::string& username);

  // ---- raw message files ----

  // Removes every raw file of `username`'s folder whose message is not in the
  // list, and leftovers of interrupted raw writes. Race-free only before the
  // mailbox is handed out, or under the change guard held exclusively.
  void removeOrphanRawFiles(const std::string& username);

  const std::string& dataDir() const { return dataDir_; }
  // True when the file at `path` is exactly the one this mailbox last saved
  // or loaded. Takes no lock of mu_.
  bool fileUnchanged(const std::string& path) const;
  // Writes made and bytes written by this mailbox's folds.
  GroupCommit::Stats saveStats() const { return commits_.stats(); }
  // Bytes in the journal now.
  uint64_t journalBytes() const;
  // Removes leftovers of interrupted writes of the mailbox file
  // (`<address>.mailbox.json.tmp-*`). Waits for a fold in progress.
  void removeWriteLeftovers(const std::string& username);

 private:
  friend int validateMailbox(Mailbox* mailbox);
  struct Snapshot;
  struct State {
    EmailList emails;
    bool emailsAbsent = false;
    uint32_t nextUID = 1;
  };

  std::shared_ptr<Snapshot> snapshotLocked(const std::string& path);
  Status commitSave(const std::string& username, std::shared_ptr<Snapshot> snapshot);
  // Writes the file from a snapshot and drops from the journal what it holds.
  Status fold(const std::string& username);
  // refreshFromFiles after its guard: choose, load, convert, repair.
  Status loadForView(const std::string& username);
  // Removes the records that `picked` chooses (mu_ held while it runs).
  Result<EmailList> expungeImpl(const std::string& username, const std::function<bool(const Email&)>& picked,
                                bool absentWhenEmpty);
  void attachRawFiles(const std::string& username, EmailList& list) const;
  Result<std::string> storeRawMessage(const std::string& username, const std::string& id, std::string_view bytes,
                                      const std::string& linkFrom, bool flushLink = true);
  void removeRawFiles(const EmailList& removed);
  void forgetFileLocked();
  // The list or a deleted mark changed (mu_ held): numbering and look-ups
  // by UID are worked out anew when next needed, and watchers are woken.
  void touchLocked() {
    ++version_;
    notifyWatchers();
  }
  // Wakes every watch (any thread; takes only watchMu_).
  void notifyWatchers() const;
  void removeWatch(int fd) const;
  // The list's shape for numbering and look-ups by UID (mu_ held), rebuilt
  // after touchLocked.
  struct Shape {
    uint64_t version = UINT64_MAX;
    std::vector<uint32_t> uids;         // each record's UID, list order (0 for a null entry)
    std::vector<uint32_t> positions;    // its position, null entries not counted; 0 for a null entry
    std::vector<uint32_t> presentUIDs;  // UIDs of the records (0 left out)
    uint32_t messages = 0;
    uint32_t maxUID = 0;
    bool ascending = true;  // UIDs rise strictly with the position, no null entry
  };
  const Shape& shapeLocked() const;
  // A listing's counts and version, without entries (mu_ held).
  Listing emptyListingLocked(const Shape& sh) const;
  // Indexes of the records whose UID is in `uids`, in list order (mu_ held).
  std::vector<std::size_t> selectLocked(const UIDSet& uids) const;
  // Applies the marks `changed` (records of the list) after writing them to
  // the journal (mu_ held); nothing when the write fails.
  Status commitMarksLocked(std::vector<std::pair<Email*, MessageMarks>>& changed);
  void setAddressLocked(const std::string& username);
  // The journal, opened on first use (mu_ held).
  Result<Journal*> journalLocked();
  // Appends one record (mu_ held); counts it as not yet flushed.
  Status appendLocked(JournalKind kind, std::string_view payload);
  // Reads the user's journal and applies it to `list` (mu_ and foldMu_
  // held); a torn tail is cut off, a journal damaged before its end is set
  // aside. `replayed` tells whether the journal held anything.
  Status replayJournalLocked(const std::string& username, EmailList& list, bool& absent, uint32_t& nextUID,
                             bool& replayed);
  // Flushes every record appended so far; concurrent callers share one flush.
  Status flushJournal();
  // Drops the journal's first `upTo` bytes, which a fold has written into the
  // file (foldMu_ held, mu_ not).
  Status cutJournal(uint64_t upTo);
  // The journal's bytes [upTo, end) in a new flushed file beside it.
  static Result<std::string> copyJournalTail(const fs::AppendFile& file, uint64_t upTo, uint64_t end);
  // mu_ held: that file becomes the journal.
  Status adoptJournalLocked(const std::string& tmp);

  struct FileStamp {
    std::string path;
    fs::FileVersion version;
    bool operator==(const FileStamp&) const = default;
  };
  static std::optional<FileStamp> stampOf(const std::string& path);
  void noteLoadedLocked(const std::optional<FileStamp>& before, const std::optional<FileStamp>& after);
  void noteSaved(const std::string& path, uint64_t gen);

  const std::string dataDir_;
  mutable std::mutex mu_;
  // ---- guarded by mu_ ----
  std::string address_;
  EmailList emails_;           // arrival order; deleted-marked records stay until expunged
  bool emailsAbsent_ = false;  // the list is absent (written as null)
  uint32_t nextUID_ = 1;
  uint64_t loadGen_ = 0;       // rises whenever a load replaces the list
  uint64_t version_ = 0;       // rises with every touchLocked
  uint64_t marksChanges_ = 0;  // rises with every commitMarksLocked that changed something
  mutable Shape shape_;
  uint64_t saveSeq_ = 0;
  std::unique_ptr<Journal> journal_;
  uint64_t appendSeq_ = 0;  // records appended
  std::chrono::steady_clock::time_point lastChange_{};
  std::chrono::steady_clock::time_point firstUnflushed_{};
  bool unflushed_ = false;
  bool journalRenamed_ = false;  // its folder must be flushed with the next flush
  uint64_t rawWritten_ = 0;      // raw files written; their folder is flushed
  uint64_t rawFlushed_ = 0;      // ... up to this many, by the journal's flushes
  bool retired_ = false;         // retire(): no more changes, no more writes
  // ----
  mutable std::mutex stampMu_;
  std::optional<FileStamp> stamp_;  // guarded by stampMu_
  uint64_t stampGen_ = 0;           // guarded by stampMu_
  FairSharedMutex changeGuard_;
  std::mutex foldMu_;                   // one fold or load at a time
  std::atomic<uint64_t> fileBytes_{0};  // size of the file as last written or read
  GroupCommit commits_;                 // the folds' writes
  GroupCommit flushes_;                 // the journal's flushes
  mutable std::mutex watchMu_;          // a leaf lock
  mutable std::vector<int> watchers_;   // eventfds of the watches, guarded by watchMu_
  mutable std::atomic<bool> watched_{false};
};

using MailboxPtr = std::shared_ptr<Mailbox>;

}  // namespace pw::store
