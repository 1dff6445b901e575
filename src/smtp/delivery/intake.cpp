#include "smtp/delivery/intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "smtp/delivery/intake_fields.h"
#include "smtp/delivery/safe_reader.h"
#include "smtp/delivery/smtp_backend.h"
#include "store/email.h"

namespace pw::smtp {

namespace {

constexpr auto kDataTimeout = std::chrono::seconds(30);
constexpr std::size_t kReadChunk = 8192;
constexpr int64_t kProgressBytes = 65536;
constexpr auto kProgressInterval = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads the whole message; logs progress as it goes.
Result<std::string> readMessage(DataReader& source, const Envelope& env) {
  SafeReader reader(source, kDataTimeout);
  Time start = Time::now();
  auto startClock = Clock::now();
  LOG("[SMTP] 开始读取邮件数据: 时间={}, 客户端={}", formatRFC3339(start), env.clientAddr);

  std::string raw;
  std::array<char, kReadChunk> buf;
  int64_t totalRead = 0;
  auto progressClock = startClock;
  for (;;) {
    auto got = reader.Read(buf);
    if (!got) {
      if (got.error().isEof()) break;
      LOG("[SMTP] 读取邮件数据错误: 错误={}, 已读取={}字节, 客户端={}", got.error(), totalRead, env.clientAddr);
      return fail(got.error().wrap("error reading message data: "));
    }
    raw.append(buf.data(), *got);
    totalRead += static_cast<int64_t>(*got);
    if (totalRead % kProgressBytes == 0 || Clock::now() - progressClock >= kProgressInterval) {
      double secs = secondsSince(progressClock);
      double kb = static_cast<double>(totalRead) / 1024.0;
      LOG("[SMTP] 邮件读取进度: 已读取={:.2f}KB, 用时={:.1f}s, 速率={:.2f}KB/s, 客户端={}", kb, secs,
          secs > 0 ? kb / secs : 0.0, env.clientAddr);
      progressClock = Clock::now();
    }
  }

  double secs = secondsSince(startClock);
  double kb = static_cast<double>(raw.size()) / 1024.0;
  LOG("[SMTP] 邮件数据读取完成: 大小={:.2f}KB, 用时={:.1f}s, 平均速率={:.2f}KB/s, 客户端={}", kb, secs,
      secs > 0 ? kb / secs : 0.0, env.clientAddr);
  LOG("[SMTP] 解析邮件数据: 大小={}字节, 客户端={}", raw.size(), env.clientAddr);
  if (raw.empty()) {
    LOG("[SMTP] 错误: 邮件数据为空, 客户端={}", env.clientAddr);
    return fail("empty message data");
  }
  return raw;
}

// A name or address from the client as it may stand in a header field:
// anything but visible ASCII becomes "?".
std::string headerSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c < 0x21 || c > 0x7e) c = '?';
  }
  return out;
}

// The client's address without its port, as an address literal: "[192.0.2.1]",
// "[IPv6:2001:db8::1]".
std::string addressLiteral(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    const std::size_t close = hostPort.find(']');
    return "[IPv6:" + headerSafe(hostPort.substr(1, close == std::string_view::npos ? close : close - 1)) + "]";
  }
  const std::size_t colon = hostPort.rfind(':');
  return "[" + headerSafe(hostPort.substr(0, colon)) + "]";
}

// `raw` with every line feed that no carriage return precedes written as
// CRLF. SMTP lines end in CRLF; a client that sends bare line feeds gets its
// message stored as the line ends it meant, so that every reader (POP3, whose
// sizes count CRLF line ends, and IMAP) sees the same octets.
std::string withCrlfLineEnds(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 64);
  char prev = '\0';
  for (char c : raw) {
    if (c == '\n' && prev != '\r') out.push_back('\r');
    out.push_back(c);
    prev = c;
  }
  return out;
}

// The Received trace field this server adds (RFC 5321 4.4), with the
// recipient when the copy goes to exactly one. It names the protocol
// (RFC 3848) but never the authenticated user.
std::string receivedField(const Envelope& env, const std::vector<std::string>& recipients, const Time& now) {
  std::string protocol = env.extended || env.tls || !env.authUser.empty() ? "ESMTP" : "SMTP";
  if (env.tls) protocol += "S";
  if (!env.authUser.empty()) protocol += "A";
  std::string field = fmt::format("Received: from {} ({})\r\n\tby {} with {}",
                                  env.heloName.empty() ? "unknown" : headerSafe(env.heloName),
                                  addressLiteral(env.clientAddr), headerSafe(env.hostName), protocol);
  if (recipients.size() == 1) field += fmt::format("\r\n\tfor <{}>", headerSafe(recipients.front()));
  return field + "; " + formatRFC1123Z(now) + "\r\n";
}

// The field a local copy starts with: the envelope sender, "<>" for none.
std::string returnPath(std::string_view from) { return fmt::format("Return-Path: <{}>\r\n", headerSafe(from)); }

// The envelope sender's domain, whose key signs the queued copy; empty
// unless the sender has exactly one "@".
std::string senderDomain(const std::string& from) {
  std::string user, domain;
  return splitAddress(from, user, domain) ? domain : std::string();
}

// The bytes that go out to the external recipients `external`: the message
// as received after this server's Received field, with a DKIM signature
// before both when `dkim` holds the sender domain's key. This is the one place the
// outgoing message is finalised before it is queued: anything that must be
// added to or computed over the outgoing bytes (a signature, say) goes here.
std::string outboundMessage(const Envelope& env, const std::vector<std::string>& external, const Time& arrival,
                            std::string_view raw, const dkim::KeySet* dkim) {
  std::string out = receivedField(env, external, arrival) + std::string(raw);
  if (dkim != nullptr) out = dkim->sign(std::move(out), senderDomain(env.from));
  return out;
}

// A local copy of the message whose stored bytes are `stored`; `raw` is the
// message as received, from which an empty body is recovered.
store::EmailPtr makeCopy(const IntakeResult& m, const Envelope& env, std::string_view raw, std::string_view stored) {
  auto email = std::make_shared<store::Email>();
  email->From = env.from;
  email->To = env.to;
  email->Subject = m.subject;
  email->Date = m.date;
  email->BodyType = m.bodyType;
  email->ContentType = m.contentType;
  email->Size = static_cast<uint32_t>(std::min<std::size_t>(stored.size(), UINT32_MAX));
  email->HasAttach = m.hasAttachments;
  std::vector<store::EmailAttachment> attachments;
  for (const auto& a : m.attachments) {
    store::EmailAttachment att;
    att.Filename = a.filename;
    att.ContentType = a.contentType;
    att.Size = static_cast<uint32_t>(std::min<uint64_t>(a.size, UINT32_MAX));
    attachments.push_back(std::move(att));
  }
  email->Attachments = std::move(attachments);
  email->Flags = std::vector<std::string>{};
  if (m.body.empty()) {
    auto filled = fillEmptyBody(raw, m.subject, m.contentType);
    email->setBody(std::move(filled.body));
    if (!filled.bodyType.empty()) email->BodyType = std::move(filled.bodyType);
  } else {
    email->setBody(m.body);
  }
  return email;
}

// Delivers one local copy (mailbox.h: deliver). `sharedRaw` is the raw file
// of an earlier copy of this delivery, which later copies link to.
Status deliverLocal(store::Mailbox& mailbox, const store::EmailPtr& email, const std::string& address,
                    std::string_view raw, std::string& sharedRaw) {
  auto delivered = mailbox.deliver(address, email, raw, sharedRaw);
  if (!delivered) {
    LOG("[SMTP] 保存邮箱到磁盘失败: {}, 错误={}", address, delivered.error());
    return fail(std::move(delivered).error());
  }
  LOG("[SMTP] 邮件已添加到邮箱: 收件人={}, 邮箱原有邮件={}, 新增后={}", address, delivered->before, delivered->after);
  return {};
}
}  // namespace

Status receiveMessage(DataReader& reader, const Envelope& env, store::Registry& registry,
                      const DeliverySettings& settings) {
  LOG("[SMTP] 开始接收DATA: 发件人={}, 收件人={}, 客户端={}", env.from, goList(env.to), env.clientAddr);
  auto read = readMessage(reader, env);
  if (!read) return fail(std::move(read).error());
  auto raw = std::make_shared<const std::string>(std::move(*read));

  auto parsed = parseIntake(*raw, env.clientAddr, env.from, env.to);
  if (!parsed) return fail(std::move(parsed).error());

  LOG("[SMTP] 开始处理收件人列表: 数量={}", env.to.size());
  // Every local copy gets the same bytes, so that they can share one raw file.
  const Time arrival = Time::now();
  std::vector<std::string> local;
  const auth::UserTable& users = *settings.users;
  std::copy_if(env.to.begin(), env.to.end(), std::back_inserter(local),
               [&users](const std::string& rcpt) { return localMailbox(users, rcpt).has_value(); });
  const std::string stored = returnPath(env.from) + receivedField(env, local, arrival) + withCrlfLineEnds(*raw);
  std::vector<std::string> external;
  std::string saveFailure;
  std::string sharedRaw;  // the first local copy's raw file
  for (const auto& rcpt : env.to) {
    // A local recipient's copy goes to the mailbox of its address with the
    // domain as configured, however the client spelled the domain.
    auto address = localMailbox(users, rcpt);
    if (!address) {
      LOG("[SMTP] 外部域名收件人: {}", rcpt);
      external.push_back(rcpt);
      continue;
    }
    std::string user, domain;
    splitAddress(*address, user, domain);
    LOG("[SMTP] 处理本地收件人: {} (用户={}, 域名={})", rcpt, user, domain);
    auto mailbox = registry.getOrCreateMailbox(*address);
    if (!mailbox) {
      // Not a drop: the message was not kept for this recipient, so the
      // client is told to try again.
      LOG("[SMTP] 错误: 无法获取或创建邮箱: {}", *address);
      if (saveFailure.empty()) saveFailure = "mailbox unavailable: " + *address;
      continue;
    }
    auto email = makeCopy(*parsed, env, *raw, stored);
    if (auto saved = deliverLocal(*mailbox, email, *address, stored, sharedRaw); !saved && saveFailure.empty()) {
      saveFailure = saved.error().text();
    }
  }

  if (!external.empty()) {
    LOG("[SMTP] 发现外部收件人: {}", goList(external));
    if (!saveFailure.empty()) {
      // The client is told to retry; the retry queues.
    } else if (settings.relayEnabled) {
      LOG("[SMTP] SMTP中继已启用，开始转发邮件");
      // Queued durably before the reply; the queue delivers in the
      // background. A message that cannot be queued is not acknowledged.
      if (!settings.queue) {
        return fail(Error("无法加入发送队列: 发送队列未启动", ErrorKind::Other, 451));
      }
      auto queued = settings.queue->enqueue(env.from, external,
                                            outboundMessage(env, external, arrival, *raw, settings.dkim.get()));
      if (!queued) {
        LOG("[SMTP] 错误: 邮件无法加入发送队列: {}", queued.error());
        return fail(Error("无法加入发送队列: " + queued.error().text(), ErrorKind::Other, 451));
      }
    } else {
      LOG("[SMTP] SMTP中继未启用，外部收件人将不会收到邮件: {}", goList(external));
    }
  }

  if (!saveFailure.empty()) {
    return fail(Error("保存邮件失败: " + saveFailure, ErrorKind::Other, 451));
  }
  LOG("[SMTP] 邮件处理完成: 发件人={}, 收件人={}", env.from, goList(env.to));
  return {};
}

}  // namespace pw::smtp

namespace pw::smtp {

Status deliverBounce(store::Registry& registry, const auth::UserTable& users, const std::string& sender,
                     std::string_view message) {
  auto address = localMailbox(users, sender);
  if (!address) return failf("发件人 {} 不是本地用户，无法投递退信", sender);
  auto parsed = parseIntake(message, "MAILER-DAEMON", "", {sender});
  if (!parsed) return fail(std::move(parsed).error());
  auto mailbox = registry.getOrCreateMailbox(*address);
  if (!mailbox) return failf("mailbox unavailable: {}", *address);
  // A bounce has no envelope sender, so that nothing ever answers it.
  const std::string stored = returnPath("") + withCrlfLineEnds(message);
  Envelope env;
  env.to = {sender};
  auto email = makeCopy(*parsed, env, message, stored);
  std::string sharedRaw;
  return deliverLocal(*mailbox, email, *address, stored, sharedRaw);
}

}  // namespace pw::smtp
