// IMAPMailbox: COPY, MOVE and APPEND. Messages enter a mailbox whole, as a
// delivery does: a copy's raw file is a second name of its source's (or,
// for a message kept only as stored fields, the message rebuilt from them),
// an appended message's raw file holds the literal as the client sent it.
// Flags travel with the message as the record keeps them (the read and
// deleted marks, and the flags list for every other flag but \Recent);
// APPEND refuses the flags STORE refuses (sortFlags). The record's date is
// the internal date.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "imap/service/mailbox_view.h"
#include "imap/service/message_content.h"
#include "mime/encoded_words.h"
#include "mime/envelope.h"
#include "mime/header.h"
#include "mime/mail_date.h"

namespace pw::imap {

namespace {

// How much of an appended message's text the record keeps as its body (the
// raw file holds it all).
constexpr std::size_t kMaxAppendedBodyText = 64 * 1024;

std::string addressText(const mime::EnvelopeAddress& a) {
  if (!a.mailbox) return {};
  return a.host ? fmt::format("{}@{}", *a.mailbox, *a.host) : *a.mailbox;
}

// The record of an appended message, its fields read from its own header.
store::EmailPtr appendedEmail(std::string_view raw, const SortedFlags& flags, const std::optional<DateTime>& date) {
  auto e = std::make_shared<store::Email>();
  e->Size = static_cast<uint32_t>(raw.size());
  e->ContentType = "text/plain";
  e->To = std::vector<std::string>{};
  e->Attachments = std::vector<store::EmailAttachment>{};
  std::size_t bodyStart = 0;
  auto header = mime::Header::parse(raw, bodyStart);
  std::optional<Time> headerDate;
  if (header) {
    if (const auto* f = header->find("Subject")) {
      auto decoded = mime::decodeEncodedWords(f->value);
      e->Subject = decoded ? std::move(*decoded) : f->value;
    }
    const mime::EnvelopeFields env = mime::envelopeFields(*header);
    if (!env.from.empty()) e->From = addressText(env.from.front());
    for (const auto& a : env.to) {
      if (std::string t = addressText(a); !t.empty()) e->To->push_back(std::move(t));
    }
    if (env.messageId && env.messageId->starts_with('<') && env.messageId->ends_with('>')) {
      e->MessageID = *env.messageId;
    }
    if (env.date) headerDate = mime::parseMessageDate(*env.date);
    if (const auto* f = header->find("Content-Type")) {
      std::string_view type = trimSpace(std::string_view(f->value).substr(0, f->value.find(';')));
      if (!type.empty()) e->ContentType = toLowerAscii(type);
    }
  } else {
    bodyStart = 0;
  }
  e->setBody(std::string(raw.substr(std::min(bodyStart, raw.size()), kMaxAppendedBodyText)));
  if (date) {
    e->Date = Time::withOffset(date->unixSeconds, 0, date->offsetMinutes * 60);
  } else {
    e->Date = headerDate ? *headerDate : Time::now();
  }
  e->Read = flags.seen;
  e->Deleted = flags.deleted;
  e->Flags = flags.listed;
  return e;
}

}  // namespace

Result<CopyUids> IMAPMailbox::copyTo(bool uid, const SeqSet& set, const std::string& destName, bool move) {
  store::MailboxPtr src = lookup();
  if (!src) return fail("邮箱不存在");
  auto dst = registry_->getFolder(address_, destName);
  // The client may create the target and try again.
  if (!dst) return fail("[TRYCREATE] " + dst.error().text());
  auto validity = registry_->uidValidity(address_, destName);
  if (!validity) return fail(std::move(validity).error());

  const MailboxSnapshot snap = uid ? snapshotMailbox(*src, set) : snapshotMailbox(*src);
  const uint32_t star = uid ? snap.maxUid : snap.total;
  const SeqSet wanted = set.resolved(star);
  CopyUids out;
  out.uidValidity = *validity;
  std::vector<store::Mailbox::NewMessage> copies;
  std::vector<std::shared_ptr<const MessageContent>> rebuilt;  // alive until the copies are written
  std::vector<std::string> sourceIDs;
  for (const MessageSnapshot& m : snap.messages) {
    const uint32_t number = uid ? m.uid : m.seq;
    if (number == 0 || !wanted.contains(number, star)) continue;
    auto copy = std::make_shared<store::Email>(*m.email);
    copy->setRawFile({});
    copy->setRawData(nullptr);
    copy->Read = m.read;
    copy->Deleted = m.deleted;
    copy->Flags = m.flags;
    store::Mailbox::NewMessage n{copy, {}, m.email->rawFile()};
    if (n.linkFrom.empty()) {
      // Kept as stored fields only (or in memory): the copy gets the message whole.
      rebuilt.push_back(MessageContent::of(*m.email));
      n.raw = rebuilt.back()->whole();
    }
    copies.push_back(std::move(n));
    out.from.push_back(m.uid);
    sourceIDs.push_back(m.email->ID);
  }
  if (copies.empty()) return CopyUids{};
  const std::string dstKey = store::Registry::mailboxKey(address_, destName);
  auto added = (*dst)->addMessages(dstKey, copies);
  if (!added) {
    LOG("[IMAP] 复制邮件失败: {} -> {}: {}", folder_, destName, added.error());
    return fail(std::move(added).error());
  }
  out.to = std::move(*added);
  LOG("[IMAP] 已复制 {} 封邮件: 用户={}, {} -> {}", out.to.size(), address_, folder_, destName);
  if (!move) return out;
  if (auto removed = src->removeMessages(username_, sourceIDs); !removed) {
    // Not moved: the copies go again, so that the message is in one place.
    std::vector<std::string> copyIDs;
    for (const auto& c : copies) copyIDs.push_back(c.email->ID);
    if (auto undo = (*dst)->removeMessages(dstKey, copyIDs); !undo) {
      LOG("[IMAP] 错误: 移动失败后无法删除副本: {}", undo.error());
    }
    return fail(std::move(removed).error());
  }
  return out;
}

Result<CopyUids> IMAPMailbox::CopyMessages(bool uid, const SeqSet& set, const std::string& destName) {
  return copyTo(uid, set, destName, /*move=*/false);
}

Result<CopyUids> IMAPMailbox::MoveMessages(bool uid, const SeqSet& set, const std::string& destName) {
  return copyTo(uid, set, destName, /*move=*/true);
}

pw::Status IMAPMailbox::CheckAppend(uint64_t size) {
  if (size > kMaxAppendBytes) return failf("[TOOBIG] 邮件过大: {} 字节 (上限 {} 字节)", size, kMaxAppendBytes);
  if (!lookup()) return fail("邮箱不存在");
  return {};
}

Result<AppendUid> IMAPMailbox::CreateMessage(const std::vector<std::string>& flags, const std::optional<DateTime>& date,
                                             const LiteralData& message) {
  if (auto st = CheckAppend(message.size()); !st) return fail(std::move(st).error());
  auto sorted = sortFlags(flags);
  if (!sorted) return fail(std::move(sorted).error());
  store::MailboxPtr mb = lookup();
  if (!mb) return fail("邮箱不存在");
  auto validity = registry_->uidValidity(address_, folder_);
  if (!validity) return fail(std::move(validity).error());
  auto raw = message.load(kMaxAppendBytes);
  if (!raw) return fail(std::move(raw).error());
  if (raw->empty()) return fail("邮件为空");
  store::EmailPtr email = appendedEmail(*raw, *sorted, date);
  auto added = mb->addMessages(username_, {store::Mailbox::NewMessage{email, *raw, {}}});
  if (!added) {
    LOG("[IMAP] 保存追加的邮件失败: {}", added.error());
    return fail(std::move(added).error());
  }
  LOG("[IMAP] 已追加邮件: 用户={}, 邮箱={}, UID={}, 大小={}", address_, folder_, added->front(), raw->size());
  return AppendUid{*validity, added->front()};
}

}  // namespace pw::imap
