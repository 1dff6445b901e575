// RETR: sends one message, its raw bytes when the record has them, else the
// message rebuilt from the stored fields. Trusts: nothing in the message;
// bounds: the whole transfer by one write deadline (kRetrWriteDeadline).
// The message is written from the record's own memory; nothing is copied.
#include <fmt/format.h>

#include "base/log.h"
#include "mime/rebuild.h"
#include "pop3/command_line.h"
#include "pop3/message_stream.h"
#include "pop3/pop3_limits.h"
#include "pop3/pop3_server.h"
#include "pop3/pop3_session.h"

namespace pw::pop3 {

namespace {

// The header fields a rebuilt message is made from (the body is sent from
// the record itself).
mime::StoredFields headerFields(const store::Email& e) {
  mime::StoredFields f;
  f.from = e.From;
  f.to = store::items(e.To);
  f.subject = e.Subject;
  f.date = e.Date;
  f.id = e.ID;
  f.messageId = e.MessageID;
  f.contentType = e.ContentType;
  f.bodyType = e.BodyType;
  return f;
}

}  // namespace

uint64_t POP3Session::messageOctets(const store::Email& e) const {
  if (e.holdsRawBytes()) {
    if (auto raw = e.rawData(); raw && !raw->empty()) return sentOctets(*raw);
  } else if (auto size = e.rawSize(); size && *size > 0) {
    return *size;
  }
  return sentOctets(mime::pop3Header(headerFields(e), server_->Domain)) + sentOctets(e.body());
}

Status POP3Session::handleRetr(const Args& args) {
  if (!mailbox_) {
    LOG("RETR command from {}: mailbox is nil", remoteAddr_);
    sendResponse("-ERR No mailbox for user");
    return {};
  }
  auto n = parseMessageNumber(args[0]);
  if (!n) {
    LOG("Invalid message number in RETR command from {}: {}", remoteAddr_, args[0]);
    sendResponse("-ERR Invalid message number");
    return {};
  }
  // The record is kept alive by this reference; its content never changes,
  // so it is read below without any lock.
  store::EmailPtr email = availableMessage(*n);
  if (!email) {
    LOG("Message not found in RETR command from {}: {}", remoteAddr_, *n);
    sendResponse("-ERR No such message");
    return {};
  }
  LOG("RETR command from {}: retrieving message {} (size: {} bytes)", remoteAddr_, *n, email->Size);

  std::lock_guard lock(mu_);
  conn_->setWriteDeadline(net::after(kRetrWriteDeadline));
  auto failed = [&](const char* what, Error e) {
    LOG("Error sending RETR {} to {}: {}", what, remoteAddr_, e);
    return socketFailure(std::move(e));
  };

  if (auto raw = email->rawData(); raw && !raw->empty()) {
    LOG("使用原始邮件数据发送，大小: {}字节", raw->size());
    if (auto st = writer_.write(fmt::format("+OK message follows ({} octets)\r\n", sentOctets(*raw))); !st) {
      return failed("header", std::move(st).error());
    }
    if (auto st = writeDotStuffed(writer_, *raw); !st) return failed("line", std::move(st).error());
    if (auto st = writeMessageEnd(writer_, *raw); !st) return failed("ending", std::move(st).error());
  } else {
    LOG("原始数据为空，使用构建的邮件内容");
    const std::string header = mime::pop3Header(headerFields(*email), server_->Domain);
    const std::string body = email->body();
    LOG("邮件 #{} 准备发送: 头部={}字节, 正文={}字节, 总计={}字节", *n, header.size(), body.size(),
        header.size() + body.size());
    // The header block ends in a line break: the body starts a line.
    const uint64_t octets = sentOctets(header) + sentOctets(body);
    if (auto st = writer_.write(fmt::format("+OK message follows ({} octets)\r\n", octets)); !st) {
      return failed("header", std::move(st).error());
    }
    if (auto st = writeDotStuffed(writer_, header); !st) return failed("headers", std::move(st).error());
    if (body.empty()) {
      LOG("警告: 邮件正文为空");
    } else if (auto st = writeDotStuffed(writer_, body); !st) {
      return failed("body line", std::move(st).error());
    }
    if (auto st = writeMessageEnd(writer_, body.empty() ? std::string_view(header) : std::string_view(body)); !st) {
      return failed("ending", std::move(st).error());
    }
  }
  if (auto st = writer_.flush(); !st) {
    LOG("Error flushing RETR data to {}: {}", remoteAddr_, st.error());
    return socketFailure(std::move(st).error());
  }

  LOG("RETR command completed successfully for {}: message {}", remoteAddr_, *n);
  // The read mark goes to the record number n designates now (a reload
  // during the transfer may have replaced the one sent), if still available.
  store::EmailPtr now = availableMessage(*n);
  if (!now) return {};
  auto uid = current_.uids.find(now.get());
  if (uid == current_.uids.end()) return {};
  bool found = false;
  const store::UIDSet one({{uid->second, uid->second}});
  auto marked = mailbox_->updateMarks(username_, one, [&](const store::Email& e, store::MessageMarks& marks, uint32_t) {
    if (&e != now.get() || marks.deleted) return false;
    found = true;
    if (marks.read) return false;
    marks.read = true;
    return true;
  });
  if (!marked) {
    LOG("邮件 #{} (ID: {}) 标记已读失败: {}", *n, email->ID, marked.error());
  } else if (found) {
    LOG("邮件 #{} (ID: {}) 已标记为已读", *n, email->ID);
  }
  return {};
}

}  // namespace pw::pop3
