// IMAPMailbox::SearchMessages and UpdateMessagesFlags: SEARCH, UID SEARCH,
// the engine's \Deleted question before EXPUNGE, STORE and UID STORE.
//
// Only two flags are stored: \Seen as the read mark and \Deleted as the
// deleted mark; both change through the store's updateMarks, which writes
// them to its journal before the reply. Other flags are logged and skipped.
//
// Which messages take part: in sequence-number mode the visible ones, by
// their position; given UIDs, every stored message, deleted-marked or not,
// so that \Deleted can be searched for and taken away again.
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "imap/service/mailbox_view.h"
#include "imap/service/search_match.h"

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
  const SearchKey wanted = withResolvedSets(criteria, bounds);
  std::vector<uint32_t> result;
  for (const MessageSnapshot& m : snap.messages) {
    // Deleted-marked messages (UID mode only) are numbered by their stored position in the log.
    const uint32_t p = m.seq != 0 ? m.seq : m.position;
    uint32_t reportedUid = m.uid;
    if (m.uid == 0) reportedUid = 1;
    const Candidate candidate(*m.email, reportedUid, m.seq, m.read, m.deleted, m.flags);
    if (!matches(wanted, candidate, bounds)) continue;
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
    case FlagOp::Set: mark = true; return true;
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

  std::size_t updatedCount = 0;
  // The marks of one message, given its number in the log line.
  auto apply = [&](store::MessageMarks& marks, uint32_t number) {
    LOG("[IMAP] UpdateMessagesFlags: 处理邮件 UID={}, 序号={}, 当前已读状态={}", marks.uid, number, goBool(marks.read));
    bool change = false;
    for (const std::string& flag : flags) {
      if (flag == "\\Seen") {
        const bool before = marks.read;
        change = applyMark(marks.read, op) || change;
        if (marks.read != before) {
          LOG("[IMAP] UpdateMessagesFlags: 邮件 UID={} 已读标记已更改: {} -> {}", marks.uid, goBool(before),
              goBool(marks.read));
        }
      } else if (flag == "\\Deleted") {
        const bool before = marks.deleted;
        change = applyMark(marks.deleted, op) || change;
        if (marks.deleted != before) {
          LOG("[IMAP] UpdateMessagesFlags: 邮件 UID={} 删除标记已更改: {} -> {}", marks.uid, goBool(before),
              goBool(marks.deleted));
        }
      } else {
        LOG("[IMAP] UpdateMessagesFlags: 跳过未知标记: {}", flag);
      }
    }
    if (change) ++updatedCount;
    return change;
  };
  Result<std::size_t> changed = std::size_t{0};
  if (uid) {
    // Only the messages asked for are looked at; `*` is the highest UID of
    // a message not marked deleted at the moment of the change.
    changed = mb->updateMarks(username_, toUIDSet(set),
                              [&](const store::Email&, store::MessageMarks& marks, uint32_t position) {
                                return marks.uid != 0 && apply(marks, position);
                              });
  } else {
    // Sequence numbers count the visible messages; `*` is their number just
    // before the change (a message that arrives in between comes after it).
    const uint32_t star = mb->summary().visible;
    const SeqSet wanted = set.resolved(star);
    uint32_t seq = 0;
    changed = mb->updateMarks(username_, [&](const store::Email&, store::MessageMarks& marks) {
      if (marks.deleted) return false;
      ++seq;
      return wanted.contains(seq, star) && apply(marks, seq);
    });
  }
  if (updatedCount > 0) {
    LOG("[IMAP] UpdateMessagesFlags: 更新了 {} 封邮件的标记，保存到磁盘", updatedCount);
  }
  if (!changed) {
    LOG("[IMAP] UpdateMessagesFlags: 保存邮箱到磁盘失败: {}", changed.error());
    return fail(std::move(changed).error());
  }
  if (updatedCount == 0) {
    LOG("[IMAP] UpdateMessagesFlags: 没有邮件标记被更新");
    return {};
  }
  LOG("[IMAP] UpdateMessagesFlags: 邮箱已保存到磁盘");
  return {};
}

}  // namespace pw::imap
