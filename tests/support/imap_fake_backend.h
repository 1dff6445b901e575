// An in-memory IMAP backend for the engine's tests, fuzz targets and
// benchmarks: users with passwords, mailboxes of messages with flags, and
// hooks to change a mailbox behind the engine's back (a delivery, an expunge
// by another client) and to make an operation fail.
//
// Behaves like a plain RFC 3501 server by default (a \Deleted message stays
// visible until expunged); with hideDeleted, like the mail store (a message
// marked \Deleted is no longer visible). Every backend call is recorded in
// calls() for assertions. Thread-safe: one mutex guards the store, and no
// lock is held while a record is handed to the engine.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imap/engine/backend_interface.h"

namespace pw::imap::testing {

struct FakeMessage {
  uint32_t uid = 0;
  std::vector<std::string> flags;
  std::shared_ptr<const std::string> raw;  // header block, blank line, body
  DateTime internalDate;
};

struct FakeMailboxData {
  uint32_t uidNext = 1;
  uint32_t uidValidity = 1;
  bool subscribed = false;
  std::vector<FakeMessage> messages;
};

class FakeStore {
 public:
  FakeStore();  // user "alice" with password "secret", an empty INBOX

  void addUser(const std::string& name, const std::string& password);
  void addMailbox(const std::string& name);
  // Adds a message as a delivery would; returns its UID.
  uint32_t deliver(const std::string& mailbox, const std::string& raw, std::vector<std::string> flags = {},
                   DateTime internalDate = {1700000000, 60});
  // Removes a message as another client's EXPUNGE would.
  void removeExternally(const std::string& mailbox, uint32_t uid);
  void setFlags(const std::string& mailbox, uint32_t uid, std::vector<std::string> flags);
  std::vector<std::string> flagsOf(const std::string& mailbox, uint32_t uid);
  std::vector<uint32_t> uids(const std::string& mailbox);

  // Backend calls so far, e.g. "GetMailbox INBOX", "ListMessages 1:3 [FLAGS UID]".
  std::vector<std::string> calls();
  void clearCalls();
  // The next call of the named operation fails with "fake failure: <op>".
  void failNext(const std::string& operation);
  void setHideDeleted(bool hide);
  // Appended messages are read through (from memory or their spool) and
  // stored empty: for measuring what the engine holds, not the fake.
  void setDropAppendedBodies(bool drop);

  // For the backend classes.
  std::mutex mu;
  std::map<std::string, std::string> users;
  std::map<std::string, FakeMailboxData> mailboxes;
  bool hideDeleted = false;
  bool dropAppendedBodies = false;
  std::vector<std::string> callLog;
  std::string failing;
  // Records a call and tells whether it is to fail; with mu held.
  bool record(const std::string& call, const std::string& operation);
};

class FakeBackend final : public Backend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeStore> store) : store_(std::move(store)) {}
  Result<UserPtr> Login(const ConnInfo& conn, const std::string& username, const std::string& password) override;

 private:
  std::shared_ptr<FakeStore> store_;
};

}  // namespace pw::imap::testing
