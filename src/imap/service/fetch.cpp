// IMAPMailbox::ListMessages: FETCH, UID FETCH and the flag report after STORE.
//
// A message with a raw file is served as received (MessageContent::of reads
// it, without the mailbox's lock, once per message and FETCH; a FETCH of its
// envelope and size alone reads only the head of the file); the others are
// rebuilt from the stored fields.
//
// Each selected message becomes one record with a value per item,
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

// The lines about each fetched message hold no marker word of their own
// (LOG_DETAIL): a fetch of many messages spends no time on them in the
// quiet log.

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
    case K::BodySection: return true;
    case K::Rfc822Size:  // see rawSize below
    case K::Envelope:
    case K::Flags:
    case K::InternalDate:
    case K::Uid: return false;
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
  LOG_DETAIL("[IMAP] ListMessages: 处理特殊Body请求: {}, 区段: {}", sectionItemName(item), sectionText);
  std::optional<Bytes> value = content.section(item.section);
  const bool top = item.section.part.empty();
  if (top && item.section.text == Section::Text::Whole) {
    LOG_DETAIL("[IMAP] ListMessages: 未指定区段，返回完整邮件");
    LOG_DETAIL("[IMAP] ListMessages: 添加完整邮件, 长度: {}字节", value->size());
  } else if (top && item.section.text == Section::Text::Text) {
    LOG_DETAIL("[IMAP] ListMessages: 添加区段 [TEXT], 长度: {}字节", value->size());
  } else if (top && item.section.text == Section::Text::Header) {
    LOG_DETAIL("[IMAP] ListMessages: 添加区段 [HEADER], 长度: {}字节", value->size());
  } else if (value) {
    LOG_DETAIL("[IMAP] ListMessages: 添加区段 [{}], 长度: {}字节", sectionText, value->size());
  } else {
    LOG_DETAIL("[IMAP] ListMessages: 邮件没有区段 [{}], 返回NIL", sectionText);
  }
  return value;
}

void logBuilt(uint32_t p, const MessageContent& content) {
  LOG_DETAIL("[IMAP] ListMessages: 构建邮件 #{}: 头部长度={}, 正文长度={}", p, content.header().size(),
             content.text().size());
}

// What a FETCH asks for, worked out once for all its messages.
struct FetchPlan {
  std::vector<std::string> itemNames;  // each item's name, for the log
  bool content = false;                // some item needs the message text
  bool envelope = false;
  bool size = false;
};

FetchPlan planOf(const std::vector<FetchItem>& items) {
  FetchPlan plan;
  plan.itemNames.reserve(items.size());
  for (const FetchItem& item : items) {
    plan.itemNames.push_back(item.name());
    plan.content = plan.content || needsContent(item.kind);
    plan.envelope = plan.envelope || item.kind == FetchItem::Kind::Envelope;
    plan.size = plan.size || item.kind == FetchItem::Kind::Rfc822Size;
  }
  return plan;
}

void logRequest(bool uid, const SeqSet& set, const FetchPlan& plan) {
  LOG("[IMAP调试] FETCH请求详情:");
  LOG("[IMAP调试] - UID模式: {}", goBool(uid));
  LOG("[IMAP调试] - 序列集: {}", set.toString());
  LOG("[IMAP调试] - 请求项目: {}", goList(plan.itemNames));
}

// The messages with their marks. Given UIDs, only the records asked for are
// copied.
MailboxSnapshot snapshotForFetch(const store::Mailbox& mailbox, bool uid, const SeqSet& set) {
  return uid ? snapshotMailbox(mailbox, set) : snapshotMailbox(mailbox);
}

void logSelection(const std::string& username, bool uid, const SeqSet& set, const MailboxSnapshot& snap) {
  LOG("[IMAP] ListMessages: 用户={}, UID模式={}, 总邮件数={}", username, goBool(uid), snap.total);
  if (uid) {
    LOG("[IMAP] ListMessages: UID模式下的序列集: {}", set.toString());
  } else {
    LOG("[IMAP] ListMessages: 序号模式下的序列集: {}", set.toString());
  }
}

void logSelected(const MessageSnapshot& m) {
  const store::Email& e = *m.email;
  LOG_DETAIL("[IMAP] ListMessages: 处理邮件 #{}: UID={}, 序号={}, 主题={}, 正文长度={}, 已读状态={}", m.seq, m.uid,
             m.seq, e.Subject, e.bodySize(), goBool(m.read));
}

// The placeholder an older intake stored as the body, if any, logged.
mime::Placeholder notePlaceholder(const store::Email& e) {
  // Most bodies are not placeholders: their start tells, without reading them.
  if (!e.bodyHead(mime::kPlaceholderStart.size()).starts_with(mime::kPlaceholderStart)) return {};
  const std::string body = e.body();
  mime::Placeholder placeholder = mime::findPlaceholder(body);
  if (placeholder.found) {
    LOG_DETAIL("[IMAP] ListMessages: 发现占位符正文: {}", body);
    if (!placeholder.sizeText.empty())
      LOG_DETAIL("[IMAP] ListMessages: 提取到占位符大小信息: {}", placeholder.sizeText);
  }
  return placeholder;
}

// Where the values of one message come from. The message is kept whole when
// it has a raw file (its envelope comes from its header), else rebuilt; the
// body text of a rebuilt message differs from the stored body only for a
// placeholder.
struct MessageSources {
  std::shared_ptr<const Envelope> rawEnvelope;    // from the head of the raw file
  std::optional<uint64_t> rawSize;                // the raw file's size
  std::shared_ptr<const MessageContent> content;  // null when nothing needs the text
};

// The envelope of a raw message from the head of its file, parsed once per
// version of the file (`version`: none when the file was not looked up).
std::shared_ptr<const Envelope> rawHeadEnvelope(const store::Email& e, const std::string& path,
                                                const std::optional<fs::FileVersion>& version) {
  std::shared_ptr<const Envelope> envelope;
  if (version) envelope = envelopeCache().find(path, *version);
  if (envelope) return envelope;
  if (auto head = e.rawHeader()) {
    envelope = envelopeOfHeader(*head);
    if (version) envelopeCache().put(path, *version, envelope);
  }
  return envelope;
}

// A raw message whose body no item needs is not read whole: its envelope
// comes from the head of its file, its size from the file's size.
void takeFromRawFile(const store::Email& e, const FetchPlan& plan, MessageSources& sources) {
  const std::string& path = e.rawFile();
  const bool onDisk = (plan.envelope || plan.size) && !e.holdsRawBytes() && !path.empty();
  const auto version = onDisk ? fs::fileVersion(path) : std::nullopt;
  if (plan.envelope) sources.rawEnvelope = rawHeadEnvelope(e, path, version);
  if (plan.size) sources.rawSize = version ? std::optional<uint64_t>(version->size) : e.rawSize();
}

// The message text is built only when an item needs it, when the raw file
// could not tell the envelope or size, or to show a placeholder's notice.
MessageSources sourcesOf(const store::Email& e, const FetchPlan& plan) {
  const bool raw = e.hasRawData();
  // A message kept whole is served from its raw file: a placeholder its
  // stored body may hold changes nothing, and the body is not read.
  const mime::Placeholder placeholder = raw ? mime::Placeholder{} : notePlaceholder(e);
  MessageSources sources;
  if (raw && !plan.content) takeFromRawFile(e, plan, sources);
  const bool lacking = (plan.envelope && raw && !sources.rawEnvelope) || (plan.size && !sources.rawSize);
  if (plan.content || lacking || !placeholder.sizeText.empty()) sources.content = MessageContent::of(e);
  return sources;
}

// What the detail log repeats of a record after it was handed over.
struct Reported {
  std::vector<std::string> flags;
  std::vector<Supplied> supplied;
};

Flags flagsValue(const MessageSnapshot& m, std::vector<std::string>& reported) {
  if (m.read) {
    LOG_DETAIL("[IMAP] ListMessages: 邮件 #{} 标记为已读", m.seq);
  } else {
    LOG_DETAIL("[IMAP] ListMessages: 邮件 #{} 标记为未读", m.seq);
  }
  reported = flagsOf(m.read, m.deleted, m.flags);
  LOG_DETAIL("[IMAP] ListMessages: 邮件 #{} 最终标记: {}", m.seq, goList(reported));
  return Flags{reported};
}

std::shared_ptr<const Envelope> envelopeValue(const store::Email& e, const MessageSources& sources) {
  if (sources.rawEnvelope) return sources.rawEnvelope;
  if (sources.content && sources.content->envelope()) return sources.content->envelope();
  return envelopeOf(e);
}

Size sizeValue(const MessageSources& sources) {
  const uint64_t size = sources.content ? sources.content->size() : *sources.rawSize;
  LOG_DETAIL("[IMAP] ListMessages: 设置邮件大小: {} 字节", size);
  return Size{size};
}

// A slice of the message, also noted for the detail log under `label`.
Bytes supply(const MessageContent& content, std::string_view part, std::string label, std::vector<Supplied>& supplied) {
  supplied.push_back({std::move(label), content.share(part)});
  return content.share(part);
}

// A BODY[...] item; no value when the message has no such part.
FetchValue sectionValue(const FetchItem& item, const std::string& itemName, const MessageContent& content,
                        std::vector<Supplied>& supplied) {
  std::optional<Bytes> value = bodySection(item, content);
  if (!value) return {};
  const bool whole = item.section.part.empty() && item.section.text == Section::Text::Whole;
  supplied.push_back({whole ? std::string() : itemName, *value});
  return std::move(*value);
}

// One item's value (none for UID: the engine adds it).
FetchValue valueOf(const FetchItem& item, const std::string& itemName, const MessageSnapshot& m,
                   const MessageSources& sources, Reported& reported) {
  const MessageContent* content = sources.content.get();
  switch (item.kind) {
    case FetchItem::Kind::Flags: return flagsValue(m, reported.flags);
    case FetchItem::Kind::Envelope: return envelopeValue(*m.email, sources);
    case FetchItem::Kind::InternalDate: return internalDateOf(*m.email);
    case FetchItem::Kind::Rfc822Size: return sizeValue(sources);
    case FetchItem::Kind::Rfc822:
      logBuilt(m.seq, *content);
      return supply(*content, content->whole(), std::string(), reported.supplied);
    case FetchItem::Kind::Rfc822Header: return supply(*content, content->header(), itemName, reported.supplied);
    case FetchItem::Kind::Rfc822Text: return supply(*content, content->text(), itemName, reported.supplied);
    case FetchItem::Kind::Body:
    case FetchItem::Kind::BodyStructure: logBuilt(m.seq, *content); return content->structure();
    case FetchItem::Kind::BodySection: return sectionValue(item, itemName, *content, reported.supplied);
    case FetchItem::Kind::Uid: return {};
  }
  return {};
}

// One record with a value per item, in the order of `items`.
MessageRecord recordOf(const MessageSnapshot& m, const std::vector<FetchItem>& items, const FetchPlan& plan,
                       const MessageSources& sources, Reported& reported) {
  MessageRecord record;
  record.seq = m.seq;
  record.uid = m.uid;
  record.values.resize(items.size());
  LOG_DETAIL("items count:{}", items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    LOG_DETAIL("switch item:{}", plan.itemNames[i]);
    record.values[i] = valueOf(items[i], plan.itemNames[i], m, sources, reported);
  }
  return record;
}

// The detail lines written after a record was handed over, from our copies.
void logDetails(const MessageSnapshot& m, std::string_view bodyStart, uint64_t bodyBytes, const Reported& reported) {
  if (!log::writesEveryLine()) {
    // The quiet log shows the marked lines only.
    for (const Supplied& s : reported.supplied) {
      if (s.content.size() == 0) LOG("[IMAP错误]   - 区段内容为空！这可能是客户端无法读取内容的原因");
    }
    return;
  }
  const store::Email& e = *m.email;
  LOG("[IMAP详细] 邮件内容详情:");
  LOG("[IMAP详细] - 序号: {}, UID: {}", m.seq, m.uid);
  LOG("[IMAP详细] - 发件人: {}", e.From);
  LOG("[IMAP详细] - 收件人: {}", goList(store::items(e.To)));
  LOG("[IMAP详细] - 主题: {}", e.Subject);
  LOG("[IMAP详细] - 日期: {}", formatRFC3339(e.Date));
  LOG("[IMAP详细] - 正文大小: {}字节", bodyBytes);
  LOG("[IMAP详细] - 内容类型: {}", e.ContentType);
  LOG("[IMAP详细] - 标记: {}", goList(reported.flags));
  logContentStart("[IMAP详细] - 正文前100字符: ", "[IMAP详细] - 正文内容: ", bodyStart);
  LOG("[IMAP详细] - 包含的BODY区段:");
  for (const Supplied& s : reported.supplied) {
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

// Builds one selected message's record, hands it to the engine and writes
// its detail log. False when the client is gone.
bool sendMessage(const MessageSnapshot& m, const std::vector<FetchItem>& items, const FetchPlan& plan,
                 MessageSink& sink) {
  const store::Email& e = *m.email;
  logSelected(m);
  const MessageSources sources = sourcesOf(e, plan);
  Reported reported;
  if (!sink.put(recordOf(m, items, plan, sources, reported))) return false;
  LOG_DETAIL("[IMAP] ListMessages: 已发送邮件 #{} 到客户端: UID={}, 主题={}", m.seq, m.uid, e.Subject);
  if (sources.content) {
    const std::string_view text = sources.content->text();
    logDetails(m, text, text.size(), reported);
  } else {
    // Only the start of a stored body is logged: only that is read, and only
    // for a log that shows it.
    const std::string start = log::writesEveryLine() ? e.bodyHead(4 * kLoggedChars + 4) : std::string();
    logDetails(m, start, e.bodySize(), reported);
  }
  return true;
}

}  // namespace

pw::Status IMAPMailbox::ListMessages(bool uid, const SeqSet& set, const std::vector<FetchItem>& items,
                                     MessageSink& sink) {
  const FetchPlan plan = planOf(items);
  logRequest(uid, set, plan);
  if (auto st = refreshMailbox(); !st) {
    LOG("[IMAP] ListMessages: 刷新邮箱失败: {}", st.error());
    return st;
  }
  store::MailboxPtr mb = lookup();
  if (!mb) {
    LOG("[IMAP] ListMessages: 邮箱不存在: {}", username_);
    return fail("邮箱不存在");
  }
  const MailboxSnapshot snap = snapshotForFetch(*mb, uid, set);
  logSelection(username_, uid, set, snap);
  const uint32_t star = uid ? snap.maxUid : snap.total;
  const SeqSet wanted = set.resolved(star);
  for (const MessageSnapshot& m : snap.messages) {
    const uint32_t number = uid ? m.uid : m.seq;
    if (number == 0 || !wanted.contains(number, star)) continue;
    if (!sendMessage(m, items, plan, sink)) return {};  // the client is gone
  }
  return {};
}

}  // namespace pw::imap
