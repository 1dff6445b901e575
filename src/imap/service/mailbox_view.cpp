// IMAPMailbox: numbering, STATUS, EXPUNGE, the refused operations, the list
// of visible UIDs the engine polls, and the reloads of the mailbox file.
#include "imap/service/mailbox_view.h"

#include "base/log.h"
#include "imap/service/message_content.h"

namespace pw::imap {

namespace {

MailboxSnapshot snapshotOf(store::Listing listing) {
  MailboxSnapshot snap;
  snap.nextUID = listing.nextUID;
  snap.total = listing.messages;
  snap.maxUid = listing.maxUID;
  snap.messages.reserve(listing.entries.size());
  for (store::Listed& entry : listing.entries) {
    const store::MessageMarks& marks = entry.marks;
    MessageSnapshot m;
    m.email = std::move(entry.email);
    m.uid = marks.uid;
    m.read = marks.read;
    m.deleted = marks.deleted;
    if (marks.flags && !marks.flags->empty()) m.flags = *marks.flags;
    m.seq = entry.position;
    snap.messages.push_back(std::move(m));
  }
  return snap;
}

}  // namespace

store::UIDSet toUIDSet(const SeqSet& uids) {
  static_assert(SeqSet::kStar == store::UIDSet::kStar);
  // `*` is resolved by the store, under its lock; the rest is merged here.
  const SeqSet compact = uids.compacted();
  std::vector<store::UIDSet::Range> ranges;
  ranges.reserve(compact.ranges().size());
  for (const auto& r : compact.ranges()) ranges.push_back({r.first, r.last});
  return store::UIDSet(std::move(ranges));
}

MailboxSnapshot snapshotMailbox(const store::Mailbox& mailbox) { return snapshotOf(mailbox.list()); }

MailboxSnapshot snapshotMailbox(const store::Mailbox& mailbox, const SeqSet& uids) {
  return snapshotOf(mailbox.list(toUIDSet(uids)));
}

// A change of the store's mailbox wakes the engine through the store's watch.
class StoreChangeWatch final : public ChangeWatch {
 public:
  explicit StoreChangeWatch(std::unique_ptr<store::Mailbox::Watch> watch) : watch_(std::move(watch)) {}
  int fd() const override { return watch_->fd(); }
  void clear() override { watch_->clear(); }

 private:
  std::unique_ptr<store::Mailbox::Watch> watch_;
};

IMAPMailbox::IMAPMailbox(std::string address, store::Registry* registry, std::string folder,
                         std::vector<std::string> attributes)
    : address_(std::move(address)),
      folder_(std::move(folder)),
      attributes_(std::move(attributes)),
      username_(store::Registry::mailboxKey(address_, folder_)),
      registry_(registry) {}

store::MailboxPtr IMAPMailbox::lookup() const {
  if (folder_ == kInboxName) return registry_->find(username_);
  // A folder is loaded on first use (and is gone once deleted or renamed).
  auto mb = registry_->getFolder(address_, folder_);
  return mb ? std::move(*mb) : nullptr;
}

std::string IMAPMailbox::Name() const { return folder_; }

MailboxInfo IMAPMailbox::Info() const {
  MailboxInfo info;
  info.attributes = attributes_;
  info.delimiter = "/";
  info.name = folder_;
  return info;
}

Result<MailboxStatus> IMAPMailbox::Status(const std::vector<StatusItem>& items) {
  if (auto st = refreshMailbox(); !st) return fail(std::move(st).error());
  store::MailboxPtr mb = lookup();
  if (!mb) return fail("邮箱不存在");
  const store::Mailbox::Summary sum = mb->summary();
  const uint32_t nextUID = sum.nextUID;
  const uint32_t messages = sum.messages;
  const uint32_t unseen = sum.unseen;
  LOG("[IMAP] Status: 邮箱总邮件数={}, 下一个UID={}", messages, nextUID);
  auto validity = registry_->uidValidity(address_, folder_);
  if (!validity) return fail(std::move(validity).error());
  MailboxStatus status;
  status.name = folder_;
  status.items = items;
  status.messages = messages;
  status.unseen = unseen;
  // FETCH reports \Recent for every unread message.
  status.recent = unseen;
  status.uidNext = nextUID;
  status.uidValidity = *validity;
  status.flags = {"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft"};
  status.permanentFlags = status.flags;
  status.permanentFlags.push_back("\\*");  // any keyword is kept
  for (std::string& k : mb->keywords(kMaxListedKeywords)) status.flags.push_back(std::move(k));
  LOG("[IMAP] Status: 未读邮件数={}", unseen);
  return status;
}

pw::Status IMAPMailbox::SetSubscribed(bool subscribed) {
  return registry_->setSubscribed(address_, folder_, subscribed);
}

pw::Status IMAPMailbox::Check() { return {}; }

// EXPUNGE and CLOSE: drops every deleted-marked message, without a reload
// first.
pw::Status IMAPMailbox::Expunge() {
  store::MailboxPtr mb = lookup();
  if (!mb) return fail("邮箱不存在");
  if (auto removed = mb->expunge(username_); !removed) {
    LOG("[IMAP] 保存邮箱到磁盘失败: {}", removed.error());
    return fail(std::move(removed).error());
  }
  return {};
}

// UID EXPUNGE: the deleted-marked messages among `uids` only.
pw::Status IMAPMailbox::ExpungeMessages(const SeqSet& uids) {
  store::MailboxPtr mb = lookup();
  if (!mb) return fail("邮箱不存在");
  if (auto removed = mb->expunge(username_, toUIDSet(uids)); !removed) {
    LOG("[IMAP] 保存邮箱到磁盘失败: {}", removed.error());
    return fail(std::move(removed).error());
  }
  return {};
}

// Quiet and cheap: the in-memory list, which deliveries and other sessions
// keep current, without a reload.
Result<std::vector<uint32_t>> IMAPMailbox::VisibleUids() {
  store::MailboxPtr mb = lookup();
  if (!mb) return fail("邮箱不存在");
  return mb->uids();
}

Result<std::vector<FlagChange>> IMAPMailbox::FlagChanges(std::optional<uint64_t>& cursor) {
  store::MailboxPtr mb = lookup();
  if (!mb) return fail("邮箱不存在");
  uint64_t since = cursor.value_or(UINT64_MAX);
  const store::Listing changed = mb->marksChangedSince(since);
  std::vector<FlagChange> out;
  if (cursor) {
    out.reserve(changed.entries.size());
    for (const store::Listed& entry : changed.entries) {
      const store::MessageMarks& m = entry.marks;
      out.push_back(FlagChange{m.uid, flagsOf(m.read, m.deleted, store::items(m.flags))});
    }
  }
  cursor = since;
  return out;
}

Result<std::unique_ptr<ChangeWatch>> IMAPMailbox::WatchChanges() {
  store::MailboxPtr mb = lookup();
  if (!mb) return fail("邮箱不存在");
  auto watch = store::Mailbox::watch(mb);
  if (!watch) return fail(std::move(watch).error());
  return std::unique_ptr<ChangeWatch>(std::make_unique<StoreChangeWatch>(std::move(*watch)));
}

// The file choice, conversion and repair are the store's (refreshFromFiles);
// this view only decides when to reload.
pw::Status IMAPMailbox::refreshMailbox() {
  store::MailboxPtr mb = lookup();
  if (!mb) {
    LOG("[IMAP] 邮箱不存在: {}", username_);
    return fail("邮箱不存在");
  }
  const auto now = std::chrono::steady_clock::now();
  if (lastLoadTime_ && now - *lastLoadTime_ <= kReloadInterval) return {};
  LOG("[IMAP] 刷新邮箱数据: {}", username_);
  if (auto st = mb->refreshFromFiles(username_); !st) {
    LOG("[IMAP] 刷新邮箱失败，使用内存中的数据: {}", st.error());
    return st;
  }
  lastLoadTime_ = std::chrono::steady_clock::now();
  LOG("[IMAP] 邮箱数据已刷新: {}, 邮件数量={}", username_, mb->counts().emails);
  return {};
}

pw::Status IMAPMailbox::loadUserEmails() {
  store::MailboxPtr mb = lookup();
  if (!mb) {
    LOG("[IMAP] 邮箱不存在: {}", username_);
    return fail("邮箱不存在");
  }
  if (auto st = mb->refreshFromFiles(username_); !st) return st;
  lastLoadTime_ = std::chrono::steady_clock::now();
  return {};
}

}  // namespace pw::imap
