// IMAPMailbox::ListMessages: FETCH, UID FETCH and the flag report after STORE.
//
// A message with a raw file is served as received (MessageContent::of reads
// it, without the mailbox's lock, once per message and FETCH; a FETCH of its
// envelope and size alone reads only the head of the file); the others are
// rebuilt from the stored fields.
//
// Each selected visible message becomes one record with a value per item,
// built from a copy of the marks taken under the mailbox's lock and from the
// record's content (which needs no lock). The message text is built only
// when an item needs it, once per message, and handed to the engine as
// shared slices, never copied again. Fetching never changes a mark.
//
// The detail log repeats at most 100 characters of any content.
#include <fmt/format.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "imap/service/envelope_cache.h"
#include "imap/service/mailbox_view.h"
#include "imap/service/message_content.h"
#include "mime/rebuild.h"

namespace pw::imap {
namespace {

// How much of a body or section the detail log shows.
constexpr std::size_t kLoggedChars = 100;

// The first `n` characters (UTF-8 sequences; a stray byte counts as one) of
// `s`, and whether `s` holds more.
std::pair<std::string_view, bool> firstChars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < s.size(); ++chars) {
    if (chars == n) return {s.substr(0, pos), true};
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  }
  return {s, false};
}

bool needsContent(FetchItem::Kind kind) {
  using K = FetchItem::Kind;
  switch (kind) {
    case K::Rfc822:
    case K::Rfc822Header:
    case K::Rfc822Text:
    case K::Body:
    case K::BodyStructure:
    case K::BodySection:
      return true;
    case K::Rfc822Size:  // see rawSize below
    case K::Envelope:
    case K::Flags:
    case K::InternalDate:
    case K::Uid:
      return false;
  }
  return false;
}

// A section content supplied, kept (by reference) for the detail log.
struct Supplied {
  std::string label;  // empty: the whole message
  Bytes content;
};

void logContentStart(const char* longForm, const char* shortForm, std::string_view content) {
  auto [head, more] = firstChars(content, kLoggedChars);
  if (more) {
    LOG("{}{}...", longForm, head);
  } else {
    LOG("{}{}", shortForm, head);
  }
}

// The section item as the log names it: without ".PEEK".
std::string sectionItemName(const FetchItem& item) {
  std::string name = item.name();
  constexpr std::string_view kPeek = "BODY.PEEK[";
  if (std::string_view(name).starts_with(kPeek)) name.replace(0, kPeek.size(), "BODY[");
  return name;
}

// One BODY[...] item: its content, or none when the message has no such part.
std::optional<Bytes> bodySection(const FetchItem& item, const MessageContent& content) {
  const std::string sectionText = item.section.toString();
  LOG("[IMAP] ListMessages: 处理特殊Body请求: {}, 区段: {}", sectionItemName(item), sectionText);
  std::optional<Bytes> value = content.section(item.section);
  const bool top = item.section.part.empty();
  if (top && item.section.text == Section::Text::Whole) {
    LOG("[IMAP] ListMessages: 未指定区段，返回完整邮件");
    LOG("[IMAP] ListMessages: 添加完整邮件, 长度: {}字节", value->size());
  } else if (top && item.section.text == Section::Text::Text) {
    LOG("[IMAP] ListMessages: 添加区段 [TEXT], 长度: {}字节", value->size());
  } else if (top && item.section.text == Section::Text::Header) {
    LOG("[IMAP] ListMessages: 添加区段 [HEADER], 长度: {}字节", value->size());
  } else if (value) {
    LOG("[IMAP] ListMessages: 添加区段 [{}], 长度: {}字节", sectionText, value->size());
  } else {
    LOG("[IMAP] ListMessages: 邮件没有区段 [{}], 返回NIL", sectionText);
  }
  return value;
}

void logBuilt(uint32_t p, const MessageContent& content) {
  LOG("[IMAP] ListMessages: 构建邮件 #{}: 头部长度={}, 正文长度={}", p, content.header().size(),
      content.text().size());
}

// The detail lines written after a record was handed over, from our copies.
void logDetails(const MessageSnapshot& m, std::string_view bodyText, const std::vector<std::string>& flags,
                const std::vector<Supplied>& supplied) {
  const store::Email& e = *m.email;
  LOG("[IMAP详细] 邮件内容详情:");
  LOG("[IMAP详细] - 序号: {}, UID: {}", m.seq, m.uid);
  LOG("[IMAP详细] - 发件人: {}", e.From);
  LOG("[IMAP详细] - 收件人: {}", goList(store::items(e.To)));
  LOG("[IMAP详细] - 主题: {}", e.Subject);
  LOG("[IMAP详细] - 日期: {}", formatRFC3339(e.Date));
  LOG("[IMAP详细] - 正文大小: {}字节", bodyText.size());
  LOG("[IMAP详细] - 内容类型: {}", e.ContentType);
  LOG("[IMAP详细] - 标记: {}", goList(flags));
  logContentStart("[IMAP详细] - 正文前100字符: ", "[IMAP详细] - 正文内容: ", bodyText);
  LOG("[IMAP详细] - 包含的BODY区段:");
  for (const Supplied& s : supplied) {
    if (s.label.empty()) {
      LOG("[IMAP详细]   - 完整邮件: {}字节", s.content.size());
    } else {
      LOG("[IMAP详细]   - {}: {}字节", s.label, s.content.size());
    }
    if (s.content.size() == 0) {
      LOG("[IMAP错误]   - 区段内容为空！这可能是客户端无法读取内容的原因");
    } else {
      logContentStart("[IMAP详细]   - 内容前100字符: ", "[IMAP详细]   - 内容: ", s.content.view());
    }
  }
}

}  // namespace

pw::Status IMAPMailbox::ListMessages(bool uid, const SeqSet& set, const std::vector<FetchItem>& items,
                                     MessageSink& sink) {
  LOG("[IMAP调试] FETCH请求详情:");
  LOG("[IMAP调试] - UID模式: {}", goBool(uid));
  LOG("[IMAP调试] - 序列集: {}", set.toString());
  std::vector<std::string> itemNames;
  itemNames.reserve(items.size());
  bool wantContent = false;
  bool wantEnvelope = false;
  bool wantSize = false;
  for (const FetchItem& item : items) {
    itemNames.push_back(item.name());
    wantContent = wantContent || needsContent(item.kind);
    wantEnvelope = wantEnvelope || item.kind == FetchItem::Kind::Envelope;
    wantSize = wantSize || item.kind == FetchItem::Kind::Rfc822Size;
  }
  LOG("[IMAP调试] - 请求项目: {}", goList(itemNames));

  if (auto st = refreshMailbox(); !st) {
    LOG("[IMAP] ListMessages: 刷新邮箱失败: {}", st.error());
    return st;
  }
  store::MailboxPtr mb = lookup();
  if (!mb) {
    LOG("[IMAP] ListMessages: 邮箱不存在: {}", username_);
    return fail("邮箱不存在");
  }
  // Given UIDs, only the records asked for are copied.
  const MailboxSnapshot snap =
      uid ? snapshotMailbox(*mb, set, /*withDeleted=*/false) : snapshotMailbox(*mb, /*withDeleted=*/false);
  LOG("[IMAP] ListMessages: 用户={}, UID模式={}, 总邮件数={}", username_, goBool(uid), snap.visibleCount);
  LOG("[IMAP] ListMessages: 排除已删除邮件后，活动邮件数={}", snap.visibleCount);
  if (uid) {
    LOG("[IMAP] ListMessages: UID模式下的序列集: {}", set.toString());
  } else {
    LOG("[IMAP] ListMessages: 序号模式下的序列集: {}", set.toString());
  }
  const uint32_t star = uid ? snap.maxVisibleUid : snap.visibleCount;

  for (const MessageSnapshot& m : snap.messages) {
    const uint32_t p = m.seq;
    const uint32_t number = uid ? m.uid : p;
    if (number == 0 || !set.contains(number, star)) continue;
    const store::Email& e = *m.email;
    LOG("[IMAP] ListMessages: 处理邮件 #{}: UID={}, 序号={}, 主题={}, 正文长度={}, 已读状态={}", p, m.uid, p,
        e.Subject, e.Body.size(), goBool(m.read));

    const mime::Placeholder placeholder = mime::findPlaceholder(e.Body);
    if (placeholder.found) {
      LOG("[IMAP] ListMessages: 发现占位符正文: {}", e.Body);
      if (!placeholder.sizeText.empty()) LOG("[IMAP] ListMessages: 提取到占位符大小信息: {}", placeholder.sizeText);
    }
    // The message kept whole when it has a raw file (its envelope comes from
    // its header), else rebuilt; the body text of a rebuilt message differs
    // from the stored body only for a placeholder.
    // A raw message whose body no item needs is not read whole: its envelope
    // comes from the head of its file, its size from the file's size.
    // The envelope of a raw file is parsed once per version of the file.
    const bool raw = e.hasRawData();
    std::shared_ptr<const Envelope> rawEnvelope;
    std::optional<uint64_t> rawSize;
    if (raw && !wantContent) {
      const std::string& path = e.rawFile();
      const bool onDisk = (wantEnvelope || wantSize) && !e.holdsRawBytes() && !path.empty();
      const auto version = onDisk ? fs::fileVersion(path) : std::nullopt;
      if (wantEnvelope) {
        if (version) rawEnvelope = envelopeCache().find(path, *version);
        if (!rawEnvelope) {
          if (auto head = e.rawHeader()) {
            rawEnvelope = envelopeOfHeader(*head);
            if (version) envelopeCache().put(path, *version, rawEnvelope);
          }
        }
      }
      if (wantSize) rawSize = version ? std::optional<uint64_t>(version->size) : e.rawSize();
    }
    const bool lacking = (wantEnvelope && raw && !rawEnvelope) || (wantSize && !rawSize);
    std::shared_ptr<const MessageContent> content;
    if (wantContent || lacking || !placeholder.sizeText.empty()) content = MessageContent::of(e);
    const std::string_view bodyText = content ? content->text() : std::string_view(e.Body);

    MessageRecord record;
    record.seq = p;
    record.uid = m.uid;
    record.values.resize(items.size());
    LOG("items count:{}", items.size());
    std::vector<std::string> flags;
    std::vector<Supplied> supplied;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const FetchItem& item = items[i];
      LOG("switch item:{}", itemNames[i]);
      switch (item.kind) {
        case FetchItem::Kind::Flags:
          if (m.read) {
            LOG("[IMAP] ListMessages: 邮件 #{} 标记为已读", p);
          } else {
            LOG("[IMAP] ListMessages: 邮件 #{} 标记为未读", p);
          }
          flags = flagsOf(m.read, m.flags);
          LOG("[IMAP] ListMessages: 邮件 #{} 最终标记: {}", p, goList(flags));
          record.values[i] = Flags{flags};
          break;
        case FetchItem::Kind::Envelope:
          if (rawEnvelope) {
            record.values[i] = rawEnvelope;
          } else if (content && content->envelope()) {
            record.values[i] = content->envelope();
          } else {
            record.values[i] = envelopeOf(e);
          }
          break;
        case FetchItem::Kind::InternalDate:
          record.values[i] = internalDateOf(e);
          break;
        case FetchItem::Kind::Rfc822Size: {
          const uint64_t size = content ? content->size() : *rawSize;
          LOG("[IMAP] ListMessages: 设置邮件大小: {} 字节", size);
          record.values[i] = Size{size};
          break;
        }
        case FetchItem::Kind::Rfc822:
          logBuilt(p, *content);
          record.values[i] = content->share(content->whole());
          supplied.push_back({std::string(), content->share(content->whole())});
          break;
        case FetchItem::Kind::Rfc822Header:
          record.values[i] = content->share(content->header());
          supplied.push_back({itemNames[i], content->share(content->header())});
          break;
        case FetchItem::Kind::Rfc822Text:
          record.values[i] = content->share(content->text());
          supplied.push_back({itemNames[i], content->share(content->text())});
          break;
        case FetchItem::Kind::Body:
        case FetchItem::Kind::BodyStructure:
          logBuilt(p, *content);
          record.values[i] = content->structure();
          break;
        case FetchItem::Kind::BodySection:
          if (std::optional<Bytes> value = bodySection(item, *content)) {
            const bool whole = item.section.part.empty() && item.section.text == Section::Text::Whole;
            supplied.push_back({whole ? std::string() : itemNames[i], *value});
            record.values[i] = std::move(*value);
          }
          break;
        case FetchItem::Kind::Uid:
          break;
      }
    }

    if (!sink.put(std::move(record))) return {};  // the client is gone
    LOG("[IMAP] ListMessages: 已发送邮件 #{} 到客户端: UID={}, 主题={}", p, m.uid, e.Subject);
    logDetails(m, bodyText, flags, supplied);
  }
  return {};
}

}  // namespace pw::imap
