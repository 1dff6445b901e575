// IMAPMailbox::SearchMessages and UpdateMessagesFlags: SEARCH, UID SEARCH,
// the engine's \Deleted question before EXPUNGE, STORE and UID STORE.
//
// Every flag is kept: \Seen as the read mark, \Deleted as the deleted mark,
// \Answered, \Flagged, \Draft and keywords as entries of the record's flag
// list (keywords compared without regard to case, kept in the spelling first
// stored). All change through the store's updateMarks, which writes them to
// its journal before the reply. \Recent cannot be changed (logged and
// skipped); any other system flag, a keyword longer than kMaxFlagBytes, and
// a change that would leave a message more than kMaxStoredFlags flags are
// refused.
//
// Every stored message takes part, deleted-marked ones included: in
// sequence-number mode by its position in the list, given UIDs by its UID.
#include <fmt/format.h>

#include <algorithm>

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

  const MailboxSnapshot snap = snapshotMailbox(*mb);
  const SearchBounds bounds{snap.maxUid, snap.total};
  const SearchKey wanted = withResolvedSets(criteria, bounds);
  std::vector<uint32_t> result;
  for (const MessageSnapshot& m : snap.messages) {
    const uint32_t p = m.seq;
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

bool isListedSystemFlag(std::string_view f) { return f == "\\Answered" || f == "\\Flagged" || f == "\\Draft"; }

std::vector<std::string>::const_iterator findFlag(const std::vector<std::string>& list, std::string_view flag) {
  return std::find_if(list.begin(), list.end(), [&](const std::string& f) { return equalFold(f, flag); });
}

// The flag list after `op`; false when it would hold more than
// kMaxStoredFlags entries (it is then left as it was).
bool applyListed(store::OptionalList<std::string>& list, FlagOp op, const std::vector<std::string>& listed,
                 bool& changed) {
  if (op == FlagOp::Set) {
    if (store::items(list) != listed && (list || !listed.empty())) {
      list = listed;
      changed = true;
    }
    return true;
  }
  if (listed.empty()) return true;
  std::vector<std::string> now = store::items(list);
  bool differs = false;
  for (const std::string& flag : listed) {
    auto at = findFlag(now, flag);
    if (op == FlagOp::Add && at == now.end()) {
      now.push_back(flag);
      differs = true;
    } else if (op == FlagOp::Remove && at != now.end()) {
      now.erase(at);
      differs = true;
    }
  }
  if (!differs) return true;
  if (now.size() > kMaxStoredFlags) return false;
  list = std::move(now);
  changed = true;
  return true;
}

}  // namespace

// Sorts `flags`, refusing what cannot be kept.
Result<SortedFlags> sortFlags(const std::vector<std::string>& flags) {
  SortedFlags c;
  for (const std::string& flag : flags) {
    if (flag == "\\Seen") {
      c.seen = true;
    } else if (flag == "\\Deleted") {
      c.deleted = true;
    } else if (flag == "\\Recent") {
      LOG("[IMAP] UpdateMessagesFlags: 跳过未知标记: {}", flag);
    } else if (!flag.empty() && flag.front() == '\\' && !isListedSystemFlag(flag)) {
      return failf("不支持的系统标记: {}", flag);
    } else if (flag.empty() || flag.size() > kMaxFlagBytes) {
      return failf("标记过长: 最多 {} 个字节", kMaxFlagBytes);
    } else if (findFlag(c.listed, flag) == c.listed.end()) {
      c.listed.push_back(flag);
    }
  }
  if (c.listed.size() > kMaxStoredFlags) return failf("标记过多: 每封邮件最多 {} 个标记", kMaxStoredFlags);
  return c;
}

pw::Status IMAPMailbox::UpdateMessagesFlags(bool uid, const SeqSet& set, FlagOp op,
                                            const std::vector<std::string>& flags) {
  if (auto st = refreshMailbox(); !st) return st;
  store::MailboxPtr mb = lookup();
  if (!mb) return fail("邮箱不存在");
  LOG("[IMAP] UpdateMessagesFlags: 开始更新标记: UID模式={}, 操作={}, 标记={}", goBool(uid), flagOpName(op),
      goList(flags));
  auto sorted = sortFlags(flags);
  if (!sorted) {
    LOG("[IMAP] UpdateMessagesFlags: 拒绝标记: {}", sorted.error());
    return fail(std::move(sorted).error());
  }
  const SortedFlags& wanted = *sorted;
  // Adding keywords: a STORE that would take a message past the bound is
  // refused before anything changes (a race with another session's STORE
  // can still leave that one message unchanged below).
  if (op == FlagOp::Add && !wanted.listed.empty()) {
    const MailboxSnapshot snap = uid ? snapshotMailbox(*mb, set) : snapshotMailbox(*mb);
    const SeqSet wantedSet = set.resolved(uid ? snap.maxUid : snap.total);
    for (const MessageSnapshot& m : snap.messages) {
      if (!wantedSet.contains(uid ? m.uid : m.seq, uid ? snap.maxUid : snap.total)) continue;
      store::OptionalList<std::string> list = m.flags;
      bool changed = false;
      if (!applyListed(list, op, wanted.listed, changed)) {
        LOG("[IMAP] UpdateMessagesFlags: 邮件 UID={} 的标记过多，未更改", m.uid);
        return failf("标记过多: 每封邮件最多 {} 个标记", kMaxStoredFlags);
      }
    }
  }

  std::size_t updatedCount = 0;
  std::size_t tooMany = 0;  // messages left unchanged: too many flags
  // The marks of one message, given its number in the log line.
  auto apply = [&](store::MessageMarks& marks, uint32_t number) {
    LOG("[IMAP] UpdateMessagesFlags: 处理邮件 UID={}, 序号={}, 当前已读状态={}", marks.uid, number, goBool(marks.read));
    store::OptionalList<std::string> list = marks.flags;
    bool change = false;
    if (!applyListed(list, op, wanted.listed, change)) {
      ++tooMany;
      return false;
    }
    marks.flags = std::move(list);
    auto mark = [&](bool& value, bool named, const char* what) {
      const bool before = value;
      if (named) {
        change = applyMark(value, op) || change;
      } else if (op == FlagOp::Set && value) {
        value = false;  // FLAGS replaces every flag
        change = true;
      }
      if (value != before) {
        LOG("[IMAP] UpdateMessagesFlags: 邮件 UID={} {}已更改: {} -> {}", marks.uid, what, goBool(before),
            goBool(value));
      }
    };
    mark(marks.read, wanted.seen, "已读标记");
    mark(marks.deleted, wanted.deleted, "删除标记");
    if (change) ++updatedCount;
    return change;
  };
  Result<std::size_t> changed = std::size_t{0};
  if (uid) {
    // Only the messages asked for are looked at; `*` is the highest UID at
    // the moment of the change.
    changed = mb->updateMarks(username_, toUIDSet(set),
                              [&](const store::Email&, store::MessageMarks& marks, uint32_t position) {
                                return marks.uid != 0 && apply(marks, position);
                              });
  } else {
    // Sequence numbers count the stored messages; `*` is their number just
    // before the change (a message that arrives in between comes after it).
    const uint32_t star = mb->summary().messages;
    const SeqSet wantedSet = set.resolved(star);
    uint32_t seq = 0;
    changed = mb->updateMarks(username_, [&](const store::Email&, store::MessageMarks& marks) {
      ++seq;
      return wantedSet.contains(seq, star) && apply(marks, seq);
    });
  }
  if (updatedCount > 0) {
    LOG("[IMAP] UpdateMessagesFlags: 更新了 {} 封邮件的标记，保存到磁盘", updatedCount);
  }
  if (!changed) {
    LOG("[IMAP] UpdateMessagesFlags: 保存邮箱到磁盘失败: {}", changed.error());
    return fail(std::move(changed).error());
  }
  if (tooMany > 0) {
    // Changed meanwhile by another session; the others are changed.
    LOG("[IMAP] UpdateMessagesFlags: {} 封邮件的标记过多，未更改", tooMany);
    return failf("标记过多: 每封邮件最多 {} 个标记", kMaxStoredFlags);
  }
  if (updatedCount == 0) {
    LOG("[IMAP] UpdateMessagesFlags: 没有邮件标记被更新");
    return {};
  }
  LOG("[IMAP] UpdateMessagesFlags: 邮箱已保存到磁盘");
  return {};
}

}  // namespace pw::imap
