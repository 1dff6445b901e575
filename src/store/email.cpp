#include "store/email.h"

#include "base/fs.h"
#include "base/log.h"
#include "store/mailbox_json.h"
#include "store/raw_files.h"

namespace pw::store {

Email::Email(const Email& o)
    : ID(o.ID), From(o.From), To(o.To), Subject(o.Subject), Body(o.Body), Date(o.Date), Size(o.Size),
      ContentType(o.ContentType), HasAttach(o.HasAttach), Attachments(o.Attachments), MessageID(o.MessageID),
      BodyType(o.BodyType), UID(o.UID), Read(o.Read), Deleted(o.Deleted), Flags(o.Flags), raw_(o.raw_), rawFile_(o.rawFile_) {}

Email& Email::operator=(const Email& o) {
  if (this == &o) return *this;
  ID = o.ID;
  From = o.From;
  To = o.To;
  Subject = o.Subject;
  Body = o.Body;
  Date = o.Date;
  Size = o.Size;
  ContentType = o.ContentType;
  HasAttach = o.HasAttach;
  Attachments = o.Attachments;
  MessageID = o.MessageID;
  BodyType = o.BodyType;
  UID = o.UID;
  Read = o.Read;
  Deleted = o.Deleted;
  Flags = o.Flags;
  raw_ = o.raw_;
  rawFile_ = o.rawFile_;
  encoded_.reset();
  return *this;
}

Email::~Email() = default;

std::shared_ptr<const std::string> Email::rawData() const {
  if (raw_ || rawFile_.empty()) return raw_;
  auto bytes = fs::readFile(rawFile_, kMaxRawFileBytes);
  if (!bytes) {
    LOG("[邮箱] 读取原始邮件文件失败，使用重建的邮件: {}", bytes.error());
    return nullptr;
  }
  return std::make_shared<const std::string>(std::move(*bytes));
}

bool Email::sameContent(const Email& o) const {
  // The date must match in its written form too: its offset is part of it.
  return ID == o.ID && Size == o.Size && HasAttach == o.HasAttach && Date == o.Date &&
         Date.offset == o.Date.offset && Date.isZero() == o.Date.isZero() && From == o.From &&
         Subject == o.Subject && ContentType == o.ContentType && MessageID == o.MessageID &&
         BodyType == o.BodyType && To == o.To && Attachments == o.Attachments && Body == o.Body;
}

std::shared_ptr<const EncodedContent> Email::encodedContent() const {
  if (!encoded_) encoded_ = encodeContent(*this);
  return encoded_;
}

}  // namespace pw::store
