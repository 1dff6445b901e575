// The registry of loaded mailboxes: one Mailbox per full address, shared by
// SMTP delivery, POP3 and IMAP for the life of the process.
//
// Keys are addresses exactly as given (no case folding); an address names the
// user's files, so only safe addresses are accepted (paths.h isSafeAddress).
//
// Loading happens at most once per address, and no caller ever sees a mailbox
// that is still loading: the first caller for an address loads it while the
// registry's lock is NOT held (other addresses go on), and every concurrent
// caller for the same address waits for that load and gets its result. A
// mailbox enters the map only complete (loaded, validated, saved when new).
// Entries are never removed or replaced.
//
// Thread-safe. Lock order: registry, then a mailbox; never call these while
// holding a mailbox's mu.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "store/mailbox.h"

namespace pw::store {

class Registry {
 public:
  explicit Registry(std::string dataDir = std::string(kDataDir));
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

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

 private:
  struct Slot;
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

  const std::string dataDir_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
};

// The process-wide registry over "maildata" (created on first use).
Registry& mailboxes();

// Drops null entries and messages without content (no raw message and an
// empty Body) from the list, logging each; returns the number kept.
// Takes the mailbox's mu.
int validateMailbox(Mailbox* mailbox);

}  // namespace pw::store
