// IMAPMailbox: numbering, STATUS, EXPUNGE, the refused operations, and the
// list of visible UIDs the engine polls.
#include "imap/mailbox_view.h"

#include "base/log.h"

namespace pw::imap {

MailboxSnapshot snapshotMailbox(store::Mailbox& mailbox, bool withDeleted) {
  MailboxSnapshot snap;
  std::lock_guard lock(mailbox.mu);
  snap.nextUID = mailbox.NextUID;
  snap.messages.reserve(mailbox.Emails.size());
  uint32_t position = 0;
  for (const auto& e : mailbox.Emails) {
    if (!e) continue;
    ++position;
    if (e->Deleted && !withDeleted) continue;
    MessageSnapshot m;
    m.email = e;
    m.uid = e->UID;
    m.read = e->Read;
    m.deleted = e->Deleted;
    if (e->Flags && !e->Flags->empty()) m.flags = *e->Flags;
    m.position = position;
    if (!e->Deleted) {
      m.seq = ++snap.visibleCount;
      if (e->UID > snap.maxVisibleUid) snap.maxVisibleUid = e->UID;
    }
    snap.messages.push_back(std::move(m));
  }
  return snap;
}

IMAPMailbox::IMAPMailbox(std::string username, store::Registry* registry)
    : username_(std::move(username)), registry_(registry) {}

store::MailboxPtr IMAPMailbox::lookup() const { return registry_->find(username_); }

std::string IMAPMailbox::Name() const { return kInboxName; }

MailboxInfo IMAPMailbox::Info() const {
  MailboxInfo info;
  info.attributes = {"\\Noinferiors"};
  info.delimiter = "/";
  info.name = kInboxName;
  return info;
}

Result<MailboxStatus> IMAPMailbox::Status(const std::vector<StatusItem>& items) {
  if (auto st = refreshMailbox(); !st) return fail(std::move(st).error());
  store::MailboxPtr mb = lookup();
  if (!mb) return fail("邮箱不存在");
  uint32_t visible = 0;
  uint32_t unseen = 0;
  uint32_t nextUID = 0;
  {
    std::lock_guard lock(mb->mu);
    nextUID = mb->NextUID;
    for (const auto& e : mb->Emails) {
      if (!e || e->Deleted) continue;
      ++visible;
      if (!e->Read) ++unseen;
    }
  }
  LOG("[IMAP] Status: 邮箱总邮件数={}, 下一个UID={}", visible, nextUID);
  LOG("[IMAP] Status: 排除已删除邮件后，活动邮件数={}", visible);
  MailboxStatus status;
  status.name = kInboxName;
  status.items = items;
  status.messages = visible;
  status.unseen = unseen;
  status.uidNext = nextUID;
  status.uidValidity = kUidValidity;
  LOG("[IMAP] Status: 未读邮件数={}", unseen);
  return status;
}

pw::Status IMAPMailbox::SetSubscribed(bool) { return {}; }

pw::Status IMAPMailbox::Check() { return {}; }

pw::Status IMAPMailbox::CopyMessages(bool, const SeqSet&, const std::string&) {
  return fail("不支持复制邮件");
}

pw::Status IMAPMailbox::CreateMessage(const std::vector<std::string>&, const std::optional<DateTime>&,
                                      const std::string&) {
  return fail("不支持创建邮件");
}

// EXPUNGE and CLOSE: drops every deleted-marked message and saves, without a
// reload first. The delivery guard (shared) keeps a reload from putting the
// removed messages back between the change and its save.
pw::Status IMAPMailbox::Expunge() {
  store::MailboxPtr mb = lookup();
  if (!mb) return fail("邮箱不存在");
  auto guard = mb->lockForDelivery();
  store::EmailList removed;
  {
    std::lock_guard lock(mb->mu);
    (void)mb->removeDeletedLocked(&removed);
  }
  if (auto st = mb->saveToDisk(username_); !st) {
    LOG("[IMAP] 保存邮箱到磁盘失败: {}", st.error());
    return st;
  }
  mb->removeRawFiles(removed);  // after the save that drops their messages
  return {};
}

// Quiet and cheap: the in-memory list, which deliveries and other sessions
// keep current, without a reload.
Result<std::vector<uint32_t>> IMAPMailbox::VisibleUids() {
  store::MailboxPtr mb = lookup();
  if (!mb) return fail("邮箱不存在");
  std::vector<uint32_t> uids;
  std::lock_guard lock(mb->mu);
  uids.reserve(mb->Emails.size());
  for (const auto& e : mb->Emails) {
    if (e && !e->Deleted && e->UID != 0) uids.push_back(e->UID);
  }
  return uids;
}

}  // namespace pw::imap
