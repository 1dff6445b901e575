#include "store/email.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "store/mailbox_json.h"
#include "store/raw_files.h"

namespace pw::store {

Email::Email(const Email& o)
    : ID(o.ID),
      From(o.From),
      To(o.To),
      Subject(o.Subject),
      Body(o.Body),
      Date(o.Date),
      Size(o.Size),
      ContentType(o.ContentType),
      HasAttach(o.HasAttach),
      Attachments(o.Attachments),
      MessageID(o.MessageID),
      BodyType(o.BodyType),
      UID(o.UID),
      Read(o.Read),
      Deleted(o.Deleted),
      Flags(o.Flags),
      MarksChange(o.MarksChange),
      raw_(o.raw_),
      rawFile_(o.rawFile_) {}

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
  MarksChange = o.MarksChange;
  raw_ = o.raw_;
  rawFile_ = o.rawFile_;
  encoded_.store(nullptr);
  return *this;
}

Email::~Email() = default;

namespace {

// The length of the header block at the start of `s` with its empty line,
// or npos when `s` holds no empty line; the search starts at `from`.
std::size_t headerLength(std::string_view s, std::size_t from = 0) {
  for (std::size_t nl = s.find('\n', from); nl != std::string_view::npos; nl = s.find('\n', nl + 1)) {
    if (nl + 1 < s.size() && s[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < s.size() && s[nl + 1] == '\r' && s[nl + 2] == '\n') return nl + 3;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> Email::rawHeader() const {
  if (raw_) {
    std::string_view s(*raw_);
    return std::string(s.substr(0, std::min(headerLength(s), kMaxRawHeaderBytes)));
  }
  if (rawFile_.empty()) return std::nullopt;
  int fd = ::open(rawFile_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Most header blocks fit the first read; longer ones double the next.
  std::size_t chunk = 4 * 1024;
  std::string out;
  std::size_t end = std::string::npos;
  while (end == std::string::npos && out.size() < kMaxRawHeaderBytes) {
    const std::size_t have = out.size();
    out.resize(have + chunk);
    ssize_t n = ::read(fd, out.data() + have, chunk);
    chunk = std::min<std::size_t>(chunk * 2, 256 * 1024);
    if (n < 0 && errno == EINTR) {
      out.resize(have);
      continue;
    }
    if (n <= 0) {
      out.resize(have);
      if (n < 0) {
        ::close(fd);
        return std::nullopt;
      }
      break;
    }
    out.resize(have + static_cast<std::size_t>(n));
    // The empty line may straddle two chunks: search from just before this one.
    end = headerLength(out, have >= 3 ? have - 3 : 0);
  }
  ::close(fd);
  if (end != std::string::npos) out.resize(end);
  if (out.size() > kMaxRawHeaderBytes) out.resize(kMaxRawHeaderBytes);
  return out;
}

std::optional<uint64_t> Email::rawSize() const {
  if (raw_) return raw_->size();
  if (rawFile_.empty()) return std::nullopt;
  auto size = fs::fileSize(rawFile_);
  if (!size) return std::nullopt;
  return *size;
}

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
  return ID == o.ID && Size == o.Size && HasAttach == o.HasAttach && Date == o.Date && Date.offset == o.Date.offset &&
         Date.isZero() == o.Date.isZero() && From == o.From && Subject == o.Subject && ContentType == o.ContentType &&
         MessageID == o.MessageID && BodyType == o.BodyType && To == o.To && Attachments == o.Attachments &&
         Body == o.Body;
}

std::shared_ptr<const EncodedContent> Email::encodedContent() const {
  std::shared_ptr<const EncodedContent> cached = encoded_.load(std::memory_order_acquire);
  if (cached) return cached;
  cached = encodeContent(*this);
  encoded_.store(cached, std::memory_order_release);
  return cached;
}

}  // namespace pw::store
