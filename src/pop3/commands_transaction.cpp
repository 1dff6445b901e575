// Commands of the transaction state: STAT, LIST, UIDL, DELE, NOOP, RSET, QUIT.
// Trusts: nothing the client sends; numbers designate messages only through
// the session's MessageNumbers, read under the mailbox's `mu`.
#include <fmt/format.h>

#include "base/log.h"
#include "pop3/command_line.h"
#include "pop3/session.h"

namespace pw::pop3 {

POP3Session::Available POP3Session::getEmailsWithSizes() {
  Available out;
  {
    std::lock_guard lock(mailbox_->mu);
    numbers_.syncLocked(mailbox_->Emails);
    out.messages = numbers_.availableLocked();
  }
  out.sizes.reserve(out.messages.size());
  for (const auto& m : out.messages) {
    out.sizes.push_back(m.email->Size);
    out.total += m.email->Size;  // wraps past 4294967295, as the listing reports it
  }
  return out;
}

store::EmailPtr POP3Session::availableMessage(int64_t n) {
  std::lock_guard lock(mailbox_->mu);
  numbers_.syncLocked(mailbox_->Emails);
  return numbers_.availableLocked(n);
}

Status POP3Session::handleStat(const Args&) {
  if (!mailbox_) {
    LOG("STAT command from {}: mailbox is nil, returning empty status", remoteAddr_);
    sendResponse("+OK 0 0");
    return {};
  }
  struct Seen {
    uint64_t number;
    store::EmailPtr email;
    bool deleted;
  };
  std::vector<Seen> seen;
  std::size_t stored = 0;
  {
    std::lock_guard lock(mailbox_->mu);
    numbers_.syncLocked(mailbox_->Emails);
    stored = mailbox_->Emails.size();
    seen.reserve(numbers_.size());
    for (std::size_t n = 1; n <= numbers_.size(); ++n) {
      if (auto e = numbers_.recordLocked(static_cast<int64_t>(n))) seen.push_back(Seen{n, e, e->Deleted});
    }
  }
  LOG("STAT: 邮箱中总共有 {} 封邮件", stored);
  uint64_t count = 0;
  uint64_t octets = 0;
  for (const auto& s : seen) {
    if (s.deleted) {
      LOG("STAT: 邮件 #{} (ID: {}) 已标记删除，不计入", s.number, s.email->ID);
      continue;
    }
    LOG("STAT: 邮件 #{} (ID: {}) 计入, 大小: {}", s.number, s.email->ID, s.email->Size);
    ++count;
    octets += s.email->Size;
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
    sendResponse(fmt::format("+OK {} {}", *n, e->Size));
    LOG("LIST command from {}: returned info for message {}", remoteAddr_, *n);
    return {};
  }
  Available avail = getEmailsWithSizes();
  std::string lines;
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
    sendResponse(fmt::format("+OK {} {}", *n, e->ID));
    LOG("UIDL command from {}: returned UIDL for message {}", remoteAddr_, *n);
    return {};
  }
  Available avail = getEmailsWithSizes();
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
  bool marked = false;
  {
    // Looked up and marked under one lock: the mark lands on exactly the
    // message this session numbered n.
    std::lock_guard lock(mailbox_->mu);
    numbers_.syncLocked(mailbox_->Emails);
    if (auto e = numbers_.availableLocked(*n)) {
      e->Deleted = true;
      marked = true;
    }
  }
  if (!marked) {
    LOG("Message not found in DELE command from {}: {}", remoteAddr_, *n);
    sendResponse("-ERR No such message");
    return {};
  }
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
  std::size_t stored = 0;
  {
    std::lock_guard lock(mailbox_->mu);
    for (const auto& e : mailbox_->Emails) {
      if (e) e->Deleted = false;
    }
    stored = mailbox_->Emails.size();
  }
  sendResponse(fmt::format("+OK Maildrop has {} messages", stored));
  return {};
}

Status POP3Session::quitTransaction(const Args&) {
  LOG("Client {} requested QUIT during transaction", remoteAddr_);
  LOG("QUIT command from {}: 处理邮件删除操作", remoteAddr_);
  if (mailbox_) {
    int removed = mailbox_->ExpungeDeletedEmails(username_);
    LOG("用户 {} 从 {} 断开连接, 已删除 {} 封邮件", username_, remoteAddr_, removed);
  } else {
    LOG("用户 {} 的邮箱为空，无需处理删除", username_);
  }
  LOG("QUIT command from {}: 会话结束", remoteAddr_);
  sendResponse("+OK 再见，POP3会话已结束");
  quit_ = true;
  return {};
}

}  // namespace pw::pop3
