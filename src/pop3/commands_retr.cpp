// RETR: sends one message, its raw bytes when the record has them, else the
// message rebuilt from the stored fields. Trusts: nothing in the message;
// bounds: the whole transfer by one write deadline (kRetrWriteDeadline), the
// raw file by store::kMaxRawFileBytes.
//
// A large raw file known to be in wire form (the common case: CR LF lines,
// none beginning with a dot) goes from the file to a plain TCP socket without
// passing through this process (sendfile), between its first line and its
// end. Otherwise it is read once, into the session's reply buffer after room
// for the first line (in one read once its size is known); a message that
// goes out unchanged gets its first line and its end laid around it there
// and leaves in one write, others are written line by line from that
// buffer, changed where they must be. Messages held in memory are written
// from the record's own memory.
#include <fmt/format.h>

#include <cstring>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "mime/rebuild.h"
#include "pop3/command_line.h"
#include "pop3/message_stream.h"
#include "pop3/pop3_limits.h"
#include "pop3/pop3_server.h"
#include "pop3/pop3_session.h"

namespace pw::pop3 {

namespace {

// Room before a raw message in the reply buffer: the longest first line
// ("+OK message follows (" 20 digits " octets)" CR LF) fits.
constexpr std::size_t kFirstLineRoom = 64;
// Room after it: the line break a last line without one gets, and ".".
constexpr std::size_t kEndRoom = 5;

std::string firstLine(uint64_t octets) { return fmt::format("+OK message follows ({} octets)\r\n", octets); }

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
  LOG_DETAIL("RETR command from {}: retrieving message {} (size: {} bytes)", remoteAddr_, *n, email->Size);

  std::lock_guard lock(mu_);
  conn_->setWriteDeadline(net::after(kRetrWriteDeadline));
  auto failed = [&](const char* what, Error e) {
    LOG("Error sending RETR {} to {}: {}", what, remoteAddr_, e);
    return socketFailure(std::move(e));
  };

  const bool inFile = !email->holdsRawBytes() && !email->rawFile().empty();
  // A large raw file known to go out as it is leaves from the file.
  if (inFile && !conn_->isTls() && email->rawInWireForm() == true) {
    if (const std::optional<uint64_t> size = email->rawSize(); size && *size >= kSendFileFrom) {
      auto sent = sendFromFile(*email, *size);
      if (!sent) return failed("message", std::move(sent).error());
      if (*sent) return retrieved(*n, email);
    }
  }

  // The raw message: from the reply buffer when it is kept in a file, else
  // from the record's memory.
  std::string_view raw;
  std::shared_ptr<const std::string> held;
  if (inFile) {
    replyBuffer_.assign(kFirstLineRoom, ' ');
    if (auto st = email->appendRawFile(replyBuffer_, kEndRoom); !st) {
      LOG("[邮箱] 读取原始邮件文件失败，使用重建的邮件: {}", st.error());
    } else {
      raw = std::string_view(replyBuffer_).substr(kFirstLineRoom);
    }
  } else if ((held = email->rawData())) {
    raw = *held;
  }
  bool unchanged = false;
  if (!raw.empty() && !held) {
    // Learnt once per message: the next download of it sends it from the file.
    const std::optional<bool> known = email->rawInWireForm();
    unchanged = known ? *known : email->noteRawBytes(raw);
    // Not in wire form for want of a last line break only: the end adds it.
    if (!unchanged && raw.back() != '\n') unchanged = passesDotTransferUnchanged(raw);
  }
  if (unchanged) {
    LOG_DETAIL("使用原始邮件数据发送，大小: {}字节", raw.size());
    const bool endsLine = raw.back() == '\n';
    const std::string first = firstLine(raw.size() + (endsLine ? 0 : 2));
    const std::size_t start = kFirstLineRoom - first.size();
    std::memcpy(replyBuffer_.data() + start, first.data(), first.size());
    if (!endsLine) replyBuffer_ += "\r\n";
    replyBuffer_ += ".\r\n";
    if (auto st = writer_.write(std::string_view(replyBuffer_).substr(start)); !st) {
      return failed("message", std::move(st).error());
    }
    if (auto st = writer_.flush(); !st) return failed("message", std::move(st).error());
  } else {
    // Lines that change go through a writer of their own, whose buffer
    // gathers the runs between the changes into large writes.
    net::BufferedWriter out(conn_.get(), kRetrWriteBuffer);
    if (!raw.empty()) {
      LOG_DETAIL("使用原始邮件数据发送，大小: {}字节", raw.size());
      if (auto st = out.write(firstLine(sentOctets(raw))); !st) return failed("header", std::move(st).error());
      if (auto st = writeDotStuffed(out, raw); !st) return failed("line", std::move(st).error());
      if (auto st = writeMessageEnd(out, raw); !st) return failed("ending", std::move(st).error());
    } else {
      LOG_DETAIL("原始数据为空，使用构建的邮件内容");
      const std::string header = mime::pop3Header(headerFields(*email), server_->Domain);
      const std::string body = email->body();
      LOG_DETAIL("邮件 #{} 准备发送: 头部={}字节, 正文={}字节, 总计={}字节", *n, header.size(), body.size(),
                 header.size() + body.size());
      // The header block ends in a line break: the body starts a line.
      const uint64_t octets = sentOctets(header) + sentOctets(body);
      if (auto st = out.write(firstLine(octets)); !st) return failed("header", std::move(st).error());
      if (auto st = writeDotStuffed(out, header); !st) return failed("headers", std::move(st).error());
      if (body.empty()) {
        LOG("警告: 邮件正文为空");
      } else if (auto st = writeDotStuffed(out, body); !st) {
        return failed("body line", std::move(st).error());
      }
      if (auto st = writeMessageEnd(out, body.empty() ? std::string_view(header) : std::string_view(body)); !st) {
        return failed("ending", std::move(st).error());
      }
    }
    if (auto st = out.flush(); !st) {
      LOG("Error flushing RETR data to {}: {}", remoteAddr_, st.error());
      return socketFailure(std::move(st).error());
    }
  }
  // A buffer grown for a large message is not kept for the next.
  if (replyBuffer_.capacity() > kKeptReplyBuffer) std::string().swap(replyBuffer_);
  return retrieved(*n, email);
}

Result<bool> POP3Session::sendFromFile(const store::Email& email, uint64_t size) {
  auto file = fs::ReadOnlyFile::open(email.rawFile());
  if (!file) return false;  // the read that follows says why
  if (auto st = writer_.flush(); !st) return fail(std::move(st).error());
  auto sent = conn_->writeWithFile(firstLine(size), (*file)->descriptor(), size, ".\r\n");
  if (sent && *sent) LOG_DETAIL("使用原始邮件数据发送，大小: {}字节", size);
  return sent;
}

Status POP3Session::retrieved(int64_t n, const store::EmailPtr& email) {
  LOG_DETAIL("RETR command completed successfully for {}: message {}", remoteAddr_, n);
  // The read mark goes to the record number n designates now (a reload
  // during the transfer may have replaced the one sent), if still available.
  store::EmailPtr now = availableMessage(n);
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
    LOG("邮件 #{} (ID: {}) 标记已读失败: {}", n, email->ID, marked.error());
  } else if (found) {
    LOG_DETAIL("邮件 #{} (ID: {}) 已标记为已读", n, email->ID);
  }
  return {};
}

}  // namespace pw::pop3
