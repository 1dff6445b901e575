// The registry of loaded mailboxes: one Mailbox per full address, shared by
// SMTP delivery, POP3 and IMAP for the life of the process.
//
// Keys are addresses exactly as given (no case folding); an address names the
// user's files, so only safe addresses are accepted (paths.h isSafeAddress).
// The address is the key of the user's INBOX; each further folder is a
// mailbox of its own under the key "<address>.folders/<stem>"
// (folder_names.h), which names its files the same way. Folders are made,
// found, renamed and deleted through the folder operations below; a deleted
// or renamed folder's mailbox is retired (Mailbox::retire) and leaves the map.
//
// Loading happens at most once per address, and no caller ever sees a mailbox
// that is still loading: the first caller for an address loads it while the
// registry's lock is NOT held (other addresses go on), and every concurrent
// caller for the same address waits for that load and gets its result. A
// mailbox enters the map only complete (loaded, validated, saved when new).
// Entries are never removed or replaced.
//
// Thread-safe. Lock order: registry, then a mailbox; never call these while
// holding a mailbox's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/folder_state.h"
#include "store/mailbox.h"

namespace pw::store {

class Registry {
 public:
  explicit Registry(std::string dataDir = std::string(kDataDir));
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Stops the background threads; folds nothing (see shutdown).
  ~Registry();

  // Loads every mailbox whose change journal is not empty, which replays the
  // journal and folds it into the mailbox file, so that the files hold
  // everything acknowledged before the last stop. Returns how many. Run at
  // start, before the services accept connections.
  std::size_t recoverJournals();

  // Clean stop: ends the background threads, then flushes and folds every loaded
  // mailbox's journal. Changes made after it are still journaled, but no
  // longer folded in the background.
  void shutdown();

  // The user's mailbox, loaded on first use (SMTP intake, POP3 login, IMAP
  // login when a mailbox file exists). On first use: takes a backup of the
  // file, loads it (the current name, else the older one) and drops invalid
  // entries (validateMailbox), links the messages to their raw files and
  // removes orphan raw files (safe here: the mailbox is not handed out yet,
  // so no delivery to it can be between its raw write and its save); a new
  // address gets an empty mailbox saved under the current name. A file that cannot be read or decoded is first kept
  // aside as "<address>.mailbox.json.unreadable-<stamp>", then the mailbox is
  // restored from the backup, else started empty. Returns nullptr when the
  // address is unusable, the data directory cannot be made, or an unreadable
  // file could not be kept aside (it is then left untouched, and the next call
  // tries again).
  MailboxPtr getOrCreateMailbox(const std::string& username);

  // IMAP login for a user without a mailbox file: creates an empty mailbox,
  // saves it and registers it; nothing is registered when the save fails
  // (returns nullptr). When the address is already registered (or being
  // loaded) returns that mailbox; when a mailbox file has appeared meanwhile,
  // loads it as getOrCreateMailbox does. Never overwrites an existing file.
  MailboxPtr initMailbox(const std::string& username);

  // The registered mailbox, or nullptr when the address has none. Waits for a
  // load of that address in progress. Never loads anything.
  MailboxPtr find(const std::string& username);

  const std::string& dataDir() const { return dataDir_; }

  // ---- folders ----
  // A user's folders are loaded on first use of any of these: the folder
  // state file is read (made, with the standard folders of folder_names.h,
  // when the user has none yet), and the leftovers of a delete or rename cut
  // short are removed. Structural changes of one user run one at a time;
  // each returns once its record is durable (the state file, and the
  // mailbox file whose presence makes a folder exist). Errors carry the text
  // for the client: "没有这个邮箱: <name>", "邮箱已存在: <name>", the name
  // checks of folder_names.h, and the file system's.

  // The store key of a mailbox: the address for INBOX, else
  // "<address>.folders/<stem>". Mailbox operations take it as their user name.
  static std::string mailboxKey(const std::string& address, const std::string& folder);

  struct FolderEntry {
    std::string name;             // INBOX first, then the folders by name
    uint32_t uidValidity = 1;     // INBOX: 1
    std::string_view specialUse;  // e.g. "\Sent"; empty for none
    bool subscribed = false;
    bool hasChildren = false;
  };
  Result<std::vector<FolderEntry>> listFolders(const std::string& address);
  // The mailbox of INBOX (getOrCreateMailbox) or of an existing folder.
  Result<MailboxPtr> getFolder(const std::string& address, const std::string& name);
  // Makes the folder empty with a new UIDVALIDITY, and the levels above it
  // that do not exist yet. A trailing "/" is dropped.
  Status createFolder(const std::string& address, const std::string& name);
  // Not INBOX, not a folder with folders below it. Its files are removed
  // once its mailbox file is gone.
  Status deleteFolder(const std::string& address, const std::string& name);
  // The folder and those below it take the new name (and their UIDVALIDITY
  // and subscriptions with it); the levels above the new name are made.
  Status renameFolder(const std::string& address, const std::string& from, const std::string& to);
  Status setSubscribed(const std::string& address, const std::string& name, bool subscribed);
  Result<uint32_t> uidValidity(const std::string& address, const std::string& name);

 private:
  struct Slot;
  struct UserFolders;
  // getOrCreateMailbox after its checks, for any key.
  MailboxPtr obtain(const std::string& key);
  std::string backupDirOf(const std::string& key) const;
  std::string folderDirOf(const std::string& address) const;
  // The user's folders, loaded on first use (registry_folders.cpp).
  Result<std::shared_ptr<UserFolders>> userFolders(const std::string& address);
  Status loadUserFolders(const std::string& address, UserFolders& uf);
  Status createFolderLocked(const std::string& address, UserFolders& uf, const std::string& name);
  // Writes the state file (changeMu held), then takes `next` as the state.
  Status saveState(const std::string& address, UserFolders& uf, FolderState next);
  Status moveFolderFiles(const std::string& address, const std::string& from, const std::string& to);
  void removeFolderFiles(const std::string& dir, const std::string& stem);
  // Takes the mailbox of `key` out of the map, retired first (`save`: its
  // last changes written into its file).
  Status retireSlot(const std::string& key, bool save);
  std::size_t recoverFolderJournals(const std::string& address);
  // Finds the slot of `username` or makes one; `loader` tells the caller that
  // it made it and must load and publish.
  std::shared_ptr<Slot> claim(const std::string& username, bool& loader);
  void publish(const std::string& username, const std::shared_ptr<Slot>& slot, MailboxPtr mailbox);
  MailboxPtr await(const std::shared_ptr<Slot>& slot);
  MailboxPtr load(const std::string& username);  // steps after "not in memory"
  MailboxPtr saveNew(const std::string& username, MailboxPtr mailbox);
  // Moves an unreadable mailbox file aside; the new name, or empty when it
  // could not be moved.
  std::string keepUnreadable(const std::string& path);
  // Gives every raw file of `username` a second name in a folder paired with
  // the mailbox file kept aside under `asidePath`.
  void keepRawFilesWith(const std::string& username, const std::string& currentPath, const std::string& asidePath);

  // Every loaded mailbox with its address.
  std::vector<std::pair<std::string, MailboxPtr>> published();
  // Two background threads over every loaded mailbox, each woken every
  // kTick: the flusher flushes journal records a tick old, so that a mark
  // change is on disk within two ticks; the folder folds the journals of
  // mailboxes idle for kIdleFold or grown large. Apart, so that a long fold
  // never delays a flush.
  void backgroundLoop(bool folding);
  void stopBackground();

  static constexpr std::chrono::milliseconds kTick{250};
  static constexpr std::chrono::seconds kIdleFold{2};

  const std::string dataDir_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
  std::unordered_map<std::string, std::shared_ptr<UserFolders>> users_;  // guarded by mu_
  std::mutex backgroundMu_;
  std::condition_variable backgroundCv_;
  bool stopping_ = false;  // guarded by backgroundMu_
  std::thread flusher_;
  std::thread folder_;
};

// The process-wide registry over "maildata" (created on first use).
Registry& mailboxes();

// Drops null entries and messages without content (no raw message and an
// empty Body) from the list, logging each; returns the number kept.
// Takes the mailbox's lock.
int validateMailbox(Mailbox* mailbox);

}  // namespace pw::store
