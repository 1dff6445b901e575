// Commands of the transaction state: STAT, LIST, UIDL, DELE, NOOP, RSET, QUIT.
// Trusts: nothing the client sends; numbers designate messages only through
// the session's MessageNumbers, brought up to date with a listing of the
// mailbox before each use.
#include <fmt/format.h>

#include "base/log.h"
#include "pop3/command_line.h"
#include "pop3/pop3_session.h"

namespace pw::pop3 {

// While the mailbox version is unchanged the cached snapshot is returned as it is. Otherwise a
// fresh one is built from one listing and only then moved into current_, so the reference handed
// back may see new contents after the next call.
const POP3Session::Current& POP3Session::syncNumbers() {
  // A download changes only read marks: one listing serves every RETR.
  if (current_.listed && mailbox_->version() == current_.version) return current_;
  store::Listing listing = mailbox_->list();
  Current current;
  current.version = listing.version;
  current.listed = true;
  current.stored = listing.entries.size();
  current.uids.reserve(listing.entries.size());
  store::EmailList stored;
  stored.reserve(listing.entries.size());
  for (auto& entry : listing.entries) {
    // Store-side deletions are kept by record address; this session's own DELE marks are kept
    // apart, by ID, in deleted_.
    if (entry.marks.deleted) current.storedDeleted.insert(entry.email.get());
    current.uids.emplace(entry.email.get(), entry.marks.uid);
    stored.push_back(std::move(entry.email));
  }
  // numbers_ is brought up to date from the same listing whose version is cached, so the numbering
  // and the deletion set agree.
  numbers_.sync(stored);
  current_ = std::move(current);
  return current_;
}

bool POP3Session::available(const store::EmailPtr& e, const Current& current) const {
  // A message is hidden when it is null, marked deleted in the store, or marked by this session's
  // DELE.
  return e && !current.storedDeleted.contains(e.get()) && !deleted_.contains(e->ID);
}

// With withSizes false, messageOctets is not called for any message, which UIDL has no need of.
POP3Session::Available POP3Session::availableMessages(bool withSizes) {
  Available out;
  const Current& current = syncNumbers();
  for (auto& m : numbers_.present()) {
    // Hidden messages are skipped, not renumbered: each one kept carries the number numbers_ gave
    // it.
    if (available(m.email, current)) out.messages.push_back(std::move(m));
  }
  if (!withSizes) return out;
  out.sizes.reserve(out.messages.size());
  for (const auto& m : out.messages) {
    // sizes stays parallel to messages: index i of one belongs to index i of the other.
    const uint64_t size = messageOctets(*m.email);
    out.sizes.push_back(size);
    out.total += static_cast<uint32_t>(size);  // wraps past 4294967295, as the listing reports it
  }
  return out;
}

store::EmailPtr POP3Session::availableMessage(int64_t n) {
  const Current& current = syncNumbers();
  auto e = numbers_.record(n);
  // nullptr covers both a number numbers_ gives no record for and a record that is hidden.
  return available(e, current) ? e : nullptr;
}

Status POP3Session::handleStat(const Args&) {
  if (!mailbox_) {
    LOG("STAT command from {}: mailbox is nil, returning empty status", remoteAddr_);
    sendResponse("+OK 0 0");
    return {};
  }
  struct Seen {
    // number is the one numbers_ gave the message, used only in the log lines below.
    uint64_t number;
    store::EmailPtr email;
    bool deleted;
  };
  std::vector<Seen> seen;
  const Current& current = syncNumbers();
  for (auto& m : numbers_.present()) {
    // Entries are gathered first and sized afterwards; each hidden entry is logged but not
    // counted.
    const bool deleted = !available(m.email, current);
    seen.push_back(Seen{m.number, std::move(m.email), deleted});
  }
  LOG("STAT: 邮箱中总共有 {} 封邮件", current.stored);
  uint64_t count = 0;
  // Unlike the LIST total, octets here is summed in 64 bits and does not wrap.
  uint64_t octets = 0;
  for (const auto& s : seen) {
    if (s.deleted) {
      LOG_DETAIL("STAT: 邮件 #{} (ID: {}) 已标记删除，不计入", s.number, s.email->ID);
      continue;
    }
    const uint64_t size = messageOctets(*s.email);
    LOG_DETAIL("STAT: 邮件 #{} (ID: {}) 计入, 大小: {}", s.number, s.email->ID, size);
    ++count;
    octets += size;
  }
  LOG("STAT command from {}: {} messages, {} octets", remoteAddr_, count, octets);
  sendResponse(fmt::format("+OK {} {}", count, octets));
  return {};
}

Status POP3Session::handleList(const Args& args) {
  if (!mailbox_) {
    LOG("LIST command from {}: mailbox is nil", remoteAddr_);
    sendResponse("-ERR No mailbox for user");
    return {};
  }
  if (!args.empty()) {
    auto n = parseMessageNumber(args[0]);
    if (!n) {
      LOG("Invalid message number in LIST command from {}: {}", remoteAddr_, args[0]);
      sendResponse("-ERR Invalid message number");
      return {};
    }
    auto e = availableMessage(*n);
    if (!e) {
      LOG("Message not found in LIST command from {}: {}", remoteAddr_, *n);
      sendResponse("-ERR No such message");
      return {};
    }
    // *n is echoed as parsed, so "LIST +3" is answered "+OK 3 ...".
    sendResponse(fmt::format("+OK {} {}", *n, messageOctets(*e)));
    LOG("LIST command from {}: returned info for message {}", remoteAddr_, *n);
    return {};
  }
  Available avail = availableMessages(/*withSizes=*/true);
  std::string lines;
  // 16 bytes per line is only an estimate; the string grows past it as needed.
  lines.reserve(avail.messages.size() * 16);
  for (std::size_t i = 0; i < avail.messages.size(); ++i) {
    fmt::format_to(std::back_inserter(lines), "{} {}\r\n", avail.messages[i].number, avail.sizes[i]);
  }
  sendMultiline(fmt::format("+OK {} messages ({} octets)", avail.messages.size(), avail.total), lines);
  LOG("LIST command from {}: listed info for {} messages", remoteAddr_, avail.messages.size());
  return {};
}

Status POP3Session::handleUidl(const Args& args) {
  if (!mailbox_) {
    LOG("UIDL command from {}: mailbox is nil", remoteAddr_);
    sendResponse("-ERR No mailbox for user");
    return {};
  }
  if (!args.empty()) {
    auto n = parseMessageNumber(args[0]);
    if (!n) {
      LOG("Invalid message number in UIDL command from {}: {}", remoteAddr_, args[0]);
      sendResponse("-ERR Invalid message number");
      return {};
    }
    auto e = availableMessage(*n);
    if (!e) {
      LOG("Message not found in UIDL command from {}: {}", remoteAddr_, *n);
      sendResponse("-ERR No such message");
      return {};
    }
    // The unique id sent is the record's ID field.
    sendResponse(fmt::format("+OK {} {}", *n, e->ID));
    LOG("UIDL command from {}: returned UIDL for message {}", remoteAddr_, *n);
    return {};
  }
  Available avail = availableMessages(/*withSizes=*/false);
  std::string lines;
  lines.reserve(avail.messages.size() * 48);
  for (const auto& m : avail.messages) fmt::format_to(std::back_inserter(lines), "{} {}\r\n", m.number, m.email->ID);
  sendMultiline("+OK UIDL listing follows", lines);
  LOG("UIDL command from {}: listed UIDLs for {} messages", remoteAddr_, avail.messages.size());
  return {};
}

Status POP3Session::handleDele(const Args& args) {
  if (!mailbox_) {
    LOG("DELE command from {}: mailbox is nil, message not found", remoteAddr_);
    sendResponse("-ERR No such message");
    return {};
  }
  auto n = parseMessageNumber(args[0]);
  if (!n) {
    LOG("Invalid message number in DELE command from {}: {}", remoteAddr_, args[0]);
    sendResponse("-ERR Invalid message number");
    return {};
  }
  // The mark is this session's own until QUIT: no other session sees it,
  // and it goes with the session when that ends without QUIT.
  auto e = availableMessage(*n);
  if (!e) {
    LOG("Message not found in DELE command from {}: {}", remoteAddr_, *n);
    sendResponse("-ERR No such message");
    return {};
  }
  // Once the ID is in deleted_, available() hides the message, so a second DELE of the same number
  // gets "-ERR No such message".
  deleted_.insert(e->ID);
  LOG("DELE command from {}: marking message {} for deletion", remoteAddr_, *n);
  sendResponse("+OK Message marked for deletion");
  return {};
}

Status POP3Session::handleNoop(const Args&) {
  LOG("NOOP command from {}", remoteAddr_);
  sendResponse("+OK");
  return {};
}

Status POP3Session::handleRset(const Args&) {
  if (!mailbox_) {
    LOG("RSET command from {}: mailbox is nil", remoteAddr_);
    sendResponse("+OK Maildrop has 0 messages");
    return {};
  }
  LOG("RSET command from {}: resetting deletion marks", remoteAddr_);
  // Only this session's marks are undone; messages marked deleted in the store stay hidden.
  deleted_.clear();
  // The count is the mailbox's own, not the number of messages this session can list.
  sendResponse(fmt::format("+OK Maildrop has {} messages", mailbox_->counts().emails));
  return {};
}

Status POP3Session::quitTransaction(const Args&) {
  LOG("Client {} requested QUIT during transaction", remoteAddr_);
  LOG("QUIT command from {}: 处理邮件删除操作", remoteAddr_);
  // Without a mailbox there is nothing to expunge, and QUIT still answers +OK.
  if (mailbox_) {
    auto removed = expungeMarked();
    // After a failed expunge the client gets -ERR and the connection still ends, as quit_ is set.
    if (!removed) {
      LOG("QUIT command from {}: 会话结束", remoteAddr_);
      sendResponse("-ERR 保存邮箱失败，邮件未删除");
      quit_ = true;
      return {};
    }
    LOG("用户 {} 从 {} 断开连接, 已删除 {} 封邮件", username_, remoteAddr_, *removed);
  } else {
    LOG("用户 {} 的邮箱为空，无需处理删除", username_);
  }
  LOG("QUIT command from {}: 会话结束", remoteAddr_);
  sendResponse("+OK 再见，POP3会话已结束");
  quit_ = true;
  return {};
}

// The messages this session marked, and those marked deleted in the store,
// removed as one durable change.
Result<std::size_t> POP3Session::expungeMarked() {
  // The set of marked IDs is copied into a vector for the call.
  auto removed = mailbox_->ExpungeDeletedEmails(username_, std::vector<std::string>(deleted_.begin(), deleted_.end()));
  if (!removed) return fail(std::move(removed).error());
  // Cleared only after the expunge succeeded, so a failed one leaves the marks in place.
  deleted_.clear();
  return static_cast<std::size_t>(*removed);
}

}  // namespace pw::pop3
