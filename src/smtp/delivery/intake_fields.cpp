/*
 * Turns a raw message into the IntakeResult fields that each local copy stores. parseIntake parses
 * it with mime::Message and takes subject, media type and date from the root entity. For a
 * single-part message the body is the root's content. For a multipart message, walkMessage runs
 * the recursive walkParts over the tree with one shared TextParts, which collects the first plain
 * and HTML texts and a part budget spent across every level, and then prefers the HTML text as the
 * body. fillEmptyBody runs on its own, for a parsed body that came out empty, and searches the raw
 * bytes for a text part.
 */
#include "smtp/delivery/intake_fields.h"

#include <fmt/format.h>

#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "mime/mail_date.h"
#include "mime/message.h"
#include "mime/mime_limits.h"

namespace pw::smtp {

namespace {

using mime::Entity;
using mime::HeaderValue;
using mime::kMaxParts;
using mime::kMaxStructureDepth;
using mime::Message;
using mime::parseMessageDate;
using mime::Part;
using mime::PartWalk;

// The clock is the fallback both when the Date text cannot be had and when it does not parse, so
// out.date is always set.
Time messageDate(const Entity& root) {
  Result<std::string> text = root.text("Date");
  if (!text) {
    Time now = Time::now();
    LOG("[SMTP] 邮件未提供日期, 使用当前时间={}", formatRFC3339(now));
    return now;
  }
  if (std::optional<Time> t = parseMessageDate(*text)) {
    LOG("[SMTP] 邮件日期={}", formatRFC3339(*t));
    return *t;
  }
  LOG("[SMTP] 无法解析邮件日期={}, 使用当前时间", *text);
  return Time::now();
}

// Strips any run of '<' and '>' from each end, not only one matching pair: "<<a@b>>" becomes
// "a@b", and a value made only of brackets becomes "".
std::string_view trimAngles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

// What the walk over a multipart message gathers besides the attachments.
struct TextParts {
  std::optional<std::string> plain;
  std::optional<std::string> html;
  std::size_t budget = kMaxParts;  // parts still to be split, over the whole tree
};

// Gathers the attachments and the first plain and HTML texts of `entity`'s
// parts, depth first: a nested multipart that is not an attachment is walked
// in place, down to kMaxStructureDepth levels. A broken nested structure ends
// only its own walk.
void walkParts(const Entity& entity, int depth, TextParts& texts, IntakeResult& out) {
  // Nested walks receive only what this level leaves: with a budget of 10 and 4 parts split here,
  // 6 remain for every deeper walk together.
  PartWalk walk = entity.parts(texts.budget);
  texts.budget -= walk.parts.size();
  for (const Part& part : walk.parts) {
    // A part that could not be split is logged and skipped, and the walk goes on with its
    // siblings.
    if (part.error) {
      LOG("解析MIME部分时出错: {}", *part.error);
      continue;
    }
    const Entity& e = part.entity;
    const Result<HeaderValue>& ct = e.contentType();
    // When Content-Type does not parse, its raw text (or "") stands in as the media type, so such
    // a part can still be recorded as an attachment.
    const std::string mediaType = ct ? ct->value : std::string(e.raw("Content-Type").value_or(""));
    const Result<HeaderValue> disp = e.contentDisposition();
    const std::string dispValue = disp ? disp->value : std::string();
    const std::string filename = disp ? disp->param("filename") : std::string();
    const std::string name = ct ? ct->param("name") : std::string();

    // This test comes before the multipart test, so a multipart part that has a name or an
    // attachment disposition is recorded as one attachment and is not walked.
    if (dispValue == "attachment" || (dispValue == "inline" && !filename.empty()) || !name.empty()) {
      // The generated name counts only the attachments recorded so far: after two readable
      // attachments, a third part with no name gets "attachment-3".
      std::string file = !filename.empty() ? filename
                         : !name.empty()   ? name
                                           : fmt::format("attachment-{}", out.attachments.size() + 1);
      Result<std::string> id = e.text("Content-ID");
      std::string contentId(id ? trimAngles(*id) : std::string_view());
      Result<std::string> data = e.decoded();
      // Set before decoding, so a part that cannot be decoded still marks the message while adding
      // no AttachmentInfo; hasAttachments can be true with an empty list.
      out.hasAttachments = true;
      if (!data) {
        LOG("读取附件数据时出错: {}", data.error());
        continue;
      }
      LOG("发现附件: 文件名={}, 类型={}, 大小={}字节", file, mediaType, data->size());
      out.attachments.push_back(AttachmentInfo{std::move(file), mediaType, std::move(contentId), data->size()});
      continue;
    }
    if (e.isMultipart()) {
      // The root is walked at depth 1. A multipart part at kMaxStructureDepth is skipped without a
      // log line.
      if (depth < kMaxStructureDepth) walkParts(e, depth + 1, texts, out);
      continue;
    }
    if (!mediaType.starts_with("text/")) continue;
    Result<std::string> text = e.content();
    if (!text) {
      LOG("读取文本部分时出错: {}", text.error());
      continue;
    }
    // Only the first text/plain and the first text/html met depth first are kept. Later ones, and
    // other text/ types, are read and then dropped.
    if (mediaType == "text/plain" && !texts.plain) {
      texts.plain = std::move(*text);
      LOG("[SMTP] 提取到纯文本部分: {} 字节", texts.plain->size());
    } else if (mediaType == "text/html" && !texts.html) {
      texts.html = std::move(*text);
      LOG("[SMTP] 提取到HTML部分: {} 字节", texts.html->size());
    }
  }
  // Logged after the loop, so the parts split before the break keep their results.
  if (walk.error) LOG("解析MIME部分时出错: {}", *walk.error);
}

// The body and attachments of a multipart message.
void walkMessage(const Message& msg, std::string_view raw, IntakeResult& out) {
  TextParts texts;
  walkParts(msg.root(), 1, texts, out);
  std::optional<std::string>& html = texts.html;
  std::optional<std::string>& plain = texts.plain;

  // HTML wins whenever it was found. An empty HTML part leaves both body and bodyType "", and the
  // plain text is not used in its place.
  if (html) {
    out.body = std::move(*html);
    LOG("[SMTP] 使用HTML部分作为正文: {} 字节", out.body.size());
    if (!out.body.empty()) out.bodyType = "text/html";
  } else if (plain) {
    out.body = std::move(*plain);
    LOG("[SMTP] 使用纯文本部分作为正文: {} 字节", out.body.size());
    if (!out.body.empty()) out.bodyType = "text/plain";
  }
  if (out.body.empty()) LOG("[SMTP] 警告: 无法从多部分邮件中提取任何文本内容, 原始大小={}字节", raw.size());
}

}  // namespace

Result<IntakeResult> parseIntake(std::string_view raw, std::string_view clientAddr, std::string_view sender,
                                 const std::vector<std::string>& recipients) {
  // A failure of the whole parse is the only error returned; every later problem is logged and
  // leaves its field at the default.
  Result<Message> msg = Message::parse(raw);
  if (!msg) {
    LOG("[SMTP] 解析邮件失败: 错误={}, 客户端={}", msg.error(), clientAddr);
    return fail(msg.error());
  }
  const Entity& root = msg->root();
  IntakeResult out;

  out.subject = root.textOrRaw("Subject");
  LOG("[SMTP] 邮件信息: 发件人={}, 收件人={}, 主题={}, 大小={}字节, 客户端={}", sender, goList(recipients), out.subject,
      raw.size(), clientAddr);

  // An absent or unparsable root Content-Type becomes "text/plain", so such a message takes the
  // single-part path.
  out.contentType = root.contentType() ? root.contentType()->value : "text/plain";
  LOG("[SMTP] 邮件内容类型: {}", out.contentType);
  const bool multipart = out.contentType.starts_with("multipart/");
  if (multipart) LOG("[SMTP] 多部分MIME邮件: 边界={}", root.raw("Content-Type").value_or(""));

  out.date = messageDate(root);

  if (multipart) {
    walkMessage(*msg, raw, out);
  } else if (Result<std::string> body = root.content(); body) {
    out.body = std::move(*body);
  } else {
    LOG("读取邮件正文时出错: {}", body.error());
  }

  LOG("[SMTP] 创建邮件对象: ID={}, 发件人={}, 收件人={}, 主题={}, 日期={}, 大小={}字节, 内容类型={}, 有附件={}",
      "[新生成]", sender, goList(recipients), out.subject, formatRFC3339(out.date), raw.size(), out.contentType,
      goBool(out.hasAttachments));
  if (out.hasAttachments) {
    LOG("[SMTP] 附件数量: {}", out.attachments.size());
    for (std::size_t i = 0; i < out.attachments.size(); ++i) {
      const AttachmentInfo& a = out.attachments[i];
      LOG("[SMTP] 附件 #{}: 名称={}, 类型={}, 大小={}字节, 内容ID={}", i + 1, a.filename, a.contentType, a.size,
          a.contentId);
    }
  }
  return out;
}

FilledBody fillEmptyBody(std::string_view raw, std::string_view subject, std::string_view contentType) {
  LOG("[SMTP] 警告: 邮件正文为空，但原始数据大小为 {} 字节，主题: {}", raw.size(), subject);
  // The placeholder is built first and replaced only when a recovered text passes every check
  // below.
  FilledBody out;
  out.body = fmt::format("[邮件数据 {} 字节，格式: {}]\n\n请联系管理员查看原始邮件内容。", raw.size(), contentType);

  // A marker counts only after the first byte of the data.
  const std::size_t htmlAt = raw.find("Content-Type: text/html");
  const std::size_t plainAt = raw.find("Content-Type: text/plain");
  std::size_t start;
  std::string_view type;
  // An HTML marker is chosen even when a plain marker comes earlier in the data.
  if (htmlAt != std::string_view::npos && htmlAt > 0) {
    start = htmlAt, type = "text/html";
  } else if (plainAt != std::string_view::npos && plainAt > 0) {
    start = plainAt, type = "text/plain";
  } else {
    return out;
  }
  std::string_view segment = raw.substr(start);
  // The first "--" after the marker is taken as the next boundary line, so the recovered text
  // stops before it.
  if (const std::size_t dashes = segment.find("--"); dashes != std::string_view::npos) {
    segment = segment.substr(0, dashes);
  }
  const std::size_t blank = segment.find("\r\n\r\n");
  // Needs a CRLF blank line between the part's header and its text. For "Content-Type:
  // text/plain\r\n\r\nHello world!!" the candidate is "Hello world!!", 13 bytes.
  if (blank == std::string_view::npos || blank == 0) return out;
  const std::string_view candidate = segment.substr(blank + 4);
  // The candidate must be longer than 10 bytes: the 13-byte example is used, while a 10-byte text
  // keeps the placeholder.
  if (candidate.size() > 10) {
    out.body = std::string(candidate);
    out.bodyType = std::string(type);
    LOG("[SMTP] 成功从原始数据中提取正文: {} 字节", out.body.size());
  }
  return out;
}

}  // namespace pw::smtp
