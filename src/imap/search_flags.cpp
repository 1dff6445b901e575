// IMAPMailbox::SearchMessages and UpdateMessagesFlags: SEARCH, UID SEARCH,
// the engine's \Deleted question before EXPUNGE, STORE and UID STORE.
//
// Only two flags are stored: \Seen as the Read mark and \Deleted as the
// Deleted mark; both change in place under the mailbox's lock (store/email.h)
// and are saved at once. Other flags are logged and skipped.
//
// Which messages take part: in sequence-number mode the visible ones, by
// their position; given UIDs, every stored message, deleted-marked or not,
// so that \Deleted can be searched for and taken away again.
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "imap/mailbox_view.h"
#include "imap/search_match.h"

namespace pw::imap {

Result<std::vector<uint32_t>> IMAPMailbox::SearchMessages(bool uid, const SearchKey& criteria) {
  LOG("[IMAP调试] SEARCH请求详情:");
  LOG("[IMAP调试] - UID模式: {}", goBool(uid));
  LOG("[IMAP调试] - 搜索条件: {}", criteria.toString());
  LOG("[IMAP] 搜索条件详情: UID={}", goBool(uid));
  if (auto st = refreshMailbox(); !st) return fail(std::move(st).error());
  store::MailboxPtr mb = lookup();
  if (!mb) return fail("邮箱不存在");
  LOG("[IMAP] SearchMessages: 开始搜索邮件，UID模式={}", goBool(uid));

  const MailboxSnapshot snap = snapshotMailbox(*mb, /*withDeleted=*/uid);
  const SearchBounds bounds{snap.maxVisibleUid, snap.visibleCount};
  std::vector<uint32_t> result;
  for (const MessageSnapshot& m : snap.messages) {
    // Deleted-marked messages (UID mode only) are numbered by their stored position in the log.
    const uint32_t p = m.seq != 0 ? m.seq : m.position;
    uint32_t reportedUid = m.uid;
    if (m.uid == 0) reportedUid = 1;
    const Candidate candidate(*m.email, reportedUid, m.seq, m.read, m.deleted, m.flags);
    if (!matches(criteria, candidate, bounds)) continue;
    if (m.uid == 0) LOG("[IMAP] 警告: 发现UID为0的邮件，已设置为1 (序号={})", p);
    result.push_back(uid ? reportedUid : p);
    LOG("[IMAP] SearchMessages: 找到邮件 UID={}, 序号={}, 主题={}", m.uid, p, m.email->Subject);
  }
  LOG("[IMAP] SearchMessages: 搜索结果数量={}", result.size());
  return result;
}

namespace {

// Applies `op` for one mark; true when it counts as a change ("FLAGS" counts
// even when the mark was set already).
bool applyMark(bool& mark, FlagOp op) {
  switch (op) {
    case FlagOp::Set:
      mark = true;
      return true;
    case FlagOp::Add:
      if (mark) return false;
      mark = true;
      return true;
    case FlagOp::Remove:
      if (!mark) return false;
      mark = false;
      return true;
  }
  return false;
}

}  // namespace

pw::Status IMAPMailbox::UpdateMessagesFlags(bool uid, const SeqSet& set, FlagOp op,
                                             const std::vector<std::string>& flags) {
  if (auto st = refreshMailbox(); !st) return st;
  store::MailboxPtr mb = lookup();
  if (!mb) return fail("邮箱不存在");
  LOG("[IMAP] UpdateMessagesFlags: 开始更新标记: UID模式={}, 操作={}, 标记={}", goBool(uid), flagOpName(op),
      goList(flags));

  // Held shared until the save: a reload never drops a change made here.
  auto guard = mb->lockForDelivery();
  int updatedCount = 0;
  {
    std::lock_guard lock(mb->mu);
    uint32_t visible = 0;
    uint32_t maxVisibleUid = 0;
    for (const auto& e : mb->Emails) {
      if (!e || e->Deleted) continue;
      ++visible;
      maxVisibleUid = std::max(maxVisibleUid, e->UID);
    }
    const uint32_t star = uid ? maxVisibleUid : visible;
    uint32_t seq = 0;
    uint32_t position = 0;
    for (const auto& e : mb->Emails) {
      if (!e) continue;
      ++position;
      if (!uid && e->Deleted) continue;
      const uint32_t number = uid ? e->UID : ++seq;
      if (number == 0 || !set.contains(number, star)) continue;
      LOG("[IMAP] UpdateMessagesFlags: 处理邮件 UID={}, 序号={}, 当前已读状态={}", e->UID, uid ? position : seq,
          goBool(e->Read));
      bool changed = false;
      for (const std::string& flag : flags) {
        if (flag == "\\Seen") {
          const bool before = e->Read;
          changed = applyMark(e->Read, op) || changed;
          if (e->Read != before) {
            LOG("[IMAP] UpdateMessagesFlags: 邮件 UID={} 已读标记已更改: {} -> {}", e->UID, goBool(before),
                goBool(e->Read));
          }
        } else if (flag == "\\Deleted") {
          const bool before = e->Deleted;
          changed = applyMark(e->Deleted, op) || changed;
          if (e->Deleted != before) {
            LOG("[IMAP] UpdateMessagesFlags: 邮件 UID={} 删除标记已更改: {} -> {}", e->UID, goBool(before),
                goBool(e->Deleted));
          }
        } else {
          LOG("[IMAP] UpdateMessagesFlags: 跳过未知标记: {}", flag);
        }
      }
      if (changed) ++updatedCount;
    }
  }
  if (updatedCount == 0) {
    LOG("[IMAP] UpdateMessagesFlags: 没有邮件标记被更新");
    return {};
  }
  LOG("[IMAP] UpdateMessagesFlags: 更新了 {} 封邮件的标记，保存到磁盘", updatedCount);
  if (auto st = mb->saveToDisk(username_); !st) {
    LOG("[IMAP] UpdateMessagesFlags: 保存邮箱到磁盘失败: {}", st.error());
    return st;
  }
  LOG("[IMAP] UpdateMessagesFlags: 邮箱已保存到磁盘");
  return {};
}

}  // namespace pw::imap
