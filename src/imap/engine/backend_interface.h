// The interface through which the IMAP engine reaches the system: login, the
// user's mailboxes, and every mailbox operation. The engine speaks IMAP and
// knows nothing of where mail lives; a backend implements these classes.
//
// How the engine uses them:
//   LOGIN, AUTHENTICATE PLAIN   Backend::Login
//   LIST, LSUB                  User::ListMailboxes, then Mailbox::Info of each
//   SELECT, EXAMINE             User::GetMailbox, Mailbox::Status, Mailbox::VisibleUids
//   STATUS                      User::GetMailbox, Mailbox::Status
//   CREATE, DELETE, RENAME      User::CreateMailbox, DeleteMailbox, RenameMailbox
//   SUBSCRIBE, UNSUBSCRIBE      User::GetMailbox, Mailbox::SetSubscribed
//   CHECK                       Mailbox::Check
//   CLOSE                       Mailbox::Expunge (read-write only)
//   EXPUNGE                     Mailbox::SearchMessages for DELETED, then Mailbox::Expunge
//   UID EXPUNGE                 Mailbox::ExpungeMessages
//   FETCH, UID FETCH            Mailbox::ListMessages
//   SEARCH, UID SEARCH          Mailbox::SearchMessages
//   STORE, UID STORE            Mailbox::UpdateMessagesFlags, then unless .SILENT
//                               Mailbox::ListMessages for FLAGS (and UID) of the same set
//   COPY, UID COPY              Mailbox::CopyMessages
//   MOVE, UID MOVE              Mailbox::MoveMessages
//   APPEND                      User::GetMailbox, Mailbox::CheckAppend when the
//                               message's literal is announced (before it is
//                               received); then User::GetMailbox,
//                               Mailbox::CreateMessage
//   LOGOUT (and a connection's end after login)  User::Logout
//   after commands and while IDLE: Mailbox::VisibleUids, to report new and
//   vanished messages to the client (EXISTS, EXPUNGE); IDLE waits on
//   Mailbox::WatchChanges to know when to look (polling without one), and
//   reports flags changed meanwhile from Mailbox::FlagChanges
//
// What the engine passes: mailbox names in UTF-8 (the engine decodes and
// encodes modified UTF-7 on the wire), "/" between the levels of a
// hierarchy, with INBOX in upper case whatever the client wrote; FETCH items upper-cased with ALL/FAST/FULL expanded;
// system flags in canonical case; the STORE operation without ".SILENT".
//
// Message numbers: the engine keeps the client's view of the selected mailbox
// (which sequence number is which UID) and translates, so it always calls the
// message operations with uid = true and sets of UIDs; sequence-number sets in
// SEARCH criteria arrive as Kind::Uid nodes. `*` in a set means the largest
// UID of the visible messages. Sets arrive compacted (SeqSet::compacted: a
// set translated from sequence numbers in normal form); a backend that
// applies one to its messages takes its normal form first (SeqSet::resolved),
// so that its work is bounded by the mailbox. A backend must still accept
// uid = false with the numbering of its visible list.
//
// Errors: any failed operation's Error text reaches the client as the text of
// a tagged NO; it must be fit to show.
//
// Threads: Backend::Login is called concurrently from every connection's
// thread. A User and the Mailboxes got from it are used by one connection's
// thread at a time and may be destroyed on it at any moment after a call
// returns. The data a backend shares between connections is its own to lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "imap/engine/message_data.h"
#include "imap/protocol/command.h"
#include "imap/protocol/date_time.h"
#include "imap/protocol/seq_set.h"

namespace pw::imap {

// The connection a login comes from.
struct ConnInfo {
  std::string remoteAddr;  // "host:port"
  bool tls = false;
};

// One line of LIST / LSUB.
struct MailboxInfo {
  std::vector<std::string> attributes;  // e.g. "\Noinferiors", "\HasChildren", "\Sent" (RFC 6154)
  std::string delimiter = "/";          // hierarchy delimiter; empty: NIL (flat)
  std::string name;
};

// What STATUS, SELECT and EXAMINE report.
struct MailboxStatus {
  std::string name;
  std::vector<StatusItem> items;  // the items asked for; the engine reports just those
  uint32_t messages = 0;
  uint32_t recent = 0;
  uint32_t unseen = 0;
  uint32_t uidNext = 0;
  uint32_t uidValidity = 0;
  uint32_t firstUnseen = 0;                 // sequence number of the first unseen, 0: none given
  std::vector<std::string> flags;           // empty: the engine's default list
  std::vector<std::string> permanentFlags;  // empty: the engine's default list
};

// The engine's end of the FETCH hand-off. ListMessages calls put() once per
// message, in mailbox order, from the thread that called ListMessages; put()
// takes the record (the backend must not keep references into it) and blocks
// while the writer is a few records behind. It returns false once the engine
// wants no more records (the client is gone); the backend should then stop
// and return. The hand-off ends when ListMessages returns, on every path.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual bool put(MessageRecord record) = 0;
};

// A wake-up that a mailbox raises when it may have changed (a delivery, an
// expunge, a change of flags, by any session or service). Made for one
// connection's thread, signalled from any.
class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
  // A descriptor that poll() reports readable once a change happened since
  // the watch was made or last cleared.
  virtual int fd() const = 0;
  // Rearms the watch; call it before looking at the mailbox, so that a
  // change made while looking wakes the next wait.
  virtual void clear() = 0;
};

// A message whose flags changed, with all its flags now.
struct FlagChange {
  uint32_t uid = 0;
  std::vector<std::string> flags;
};

// What COPY and MOVE report (UIDPLUS, RFC 4315): the target's UIDVALIDITY
// and, pair by pair in order, each source message's UID and its copy's.
// Empty lists when nothing was copied.
struct CopyUids {
  uint32_t uidValidity = 0;
  std::vector<uint32_t> from;
  std::vector<uint32_t> to;
};

// What APPEND reports: the target's UIDVALIDITY and the new message's UID
// (0: not known, nothing is reported).
struct AppendUid {
  uint32_t uidValidity = 0;
  uint32_t uid = 0;
};

class Mailbox {
 public:
  virtual ~Mailbox() = default;

  virtual std::string Name() const = 0;
  virtual MailboxInfo Info() const = 0;
  virtual Result<MailboxStatus> Status(const std::vector<StatusItem>& items) = 0;
  virtual pw::Status SetSubscribed(bool subscribed) = 0;
  virtual pw::Status Check() = 0;

  // Hands one record per visible message in `set` to `sink`, in mailbox
  // order, with values[i] answering items[i]. Records handed over before an
  // error stay handed over.
  virtual pw::Status ListMessages(bool uid, const SeqSet& set, const std::vector<FetchItem>& items,
                                  MessageSink& sink) = 0;
  // The numbers (UIDs when uid) of the visible messages that match, in
  // mailbox order.
  virtual Result<std::vector<uint32_t>> SearchMessages(bool uid, const SearchKey& criteria) = 0;
  virtual pw::Status UpdateMessagesFlags(bool uid, const SeqSet& set, FlagOp op,
                                         const std::vector<std::string>& flags) = 0;
  // Copies the visible messages of `set` to the mailbox `destName`, flags and
  // internal date kept. All or nothing.
  virtual Result<CopyUids> CopyMessages(bool uid, const SeqSet& set, const std::string& destName) = 0;
  // As CopyMessages, then removes them from this mailbox (other messages
  // marked \Deleted stay). The engine reports the removal (EXPUNGE) itself.
  virtual Result<CopyUids> MoveMessages(bool uid, const SeqSet& set, const std::string& destName) = 0;
  // Whether a message of `size` bytes may be appended: asked before the
  // engine takes the message from the client, so that a message the mailbox
  // would refuse is never sent (or, when the client sends it unasked, is
  // dropped unread). The error's text is the tagged NO's. CreateMessage may
  // still fail.
  virtual pw::Status CheckAppend(uint64_t size) = 0;
  // `message` is in memory, or (when large) in a spool file that stays
  // readable until the call returns (literal.h: LiteralData::readAt, load).
  virtual Result<AppendUid> CreateMessage(const std::vector<std::string>& flags, const std::optional<DateTime>& date,
                                          const LiteralData& message) = 0;
  // Removes every message marked \Deleted.
  virtual pw::Status Expunge() = 0;
  // Removes the messages marked \Deleted whose UIDs are in `uids` (UID
  // EXPUNGE).
  virtual pw::Status ExpungeMessages(const SeqSet& uids) = 0;

  // The UIDs of the visible messages in mailbox order (ascending, as IMAP
  // requires). Called often (after commands, at each change in IDLE): it
  // should be cheap and quiet.
  virtual Result<std::vector<uint32_t>> VisibleUids() = 0;
  // A watch on this mailbox's changes, for IDLE. A backend that returns
  // nullptr has none: the engine then looks every SessionConfig::idlePoll.
  virtual Result<std::unique_ptr<ChangeWatch>> WatchChanges() { return std::unique_ptr<ChangeWatch>(); }
  // The messages whose flags changed (by any session) since `cursor` was
  // set by an earlier call, in mailbox order; without a cursor, only sets
  // it. A backend that cannot tell returns none.
  virtual Result<std::vector<FlagChange>> FlagChanges(std::optional<uint64_t>& cursor) {
    cursor = 0;
    return std::vector<FlagChange>();
  }
};

using MailboxPtr = std::unique_ptr<Mailbox>;

class User {
 public:
  virtual ~User() = default;

  virtual std::string Username() const = 0;
  // Every mailbox (subscribed: those subscribed to), INBOX included.
  virtual Result<std::vector<MailboxPtr>> ListMailboxes(bool subscribed) = 0;
  virtual Result<MailboxPtr> GetMailbox(const std::string& name) = 0;
  virtual pw::Status CreateMailbox(const std::string& name) = 0;
  virtual pw::Status DeleteMailbox(const std::string& name) = 0;
  virtual pw::Status RenameMailbox(const std::string& existingName, const std::string& newName) = 0;
  virtual pw::Status Logout() = 0;
};

using UserPtr = std::unique_ptr<User>;

class Backend {
 public:
  virtual ~Backend() = default;
  // Checks the credentials exactly as typed; the error text is shown to the client.
  virtual Result<UserPtr> Login(const ConnInfo& conn, const std::string& username, const std::string& password) = 0;
};

using BackendPtr = std::shared_ptr<Backend>;

}  // namespace pw::imap
