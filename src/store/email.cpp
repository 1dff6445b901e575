#include "store/email.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "store/mailbox_json.h"
#include "store/raw_files.h"

namespace pw::store {

Email::Email(const Email& o)
    : ID(o.ID),
      From(o.From),
      To(o.To),
      Subject(o.Subject),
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
      rawFile_(o.rawFile_),
      rawShape_(o.rawShape_.load()),
      body_(o.storedBody()) {}

Email& Email::operator=(const Email& o) {
  if (this == &o) return *this;
  ID = o.ID;
  From = o.From;
  To = o.To;
  Subject = o.Subject;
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
  rawShape_.store(o.rawShape_.load());
  placeBody(o.storedBody());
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

namespace {

constexpr uint64_t kRawSizeKnown = uint64_t{1} << 63;
constexpr uint64_t kRawFormKnown = uint64_t{1} << 62;
constexpr uint64_t kRawInWireForm = uint64_t{1} << 61;
constexpr uint64_t kRawSizeBits = kRawInWireForm - 1;

// Adds what was learnt to what `shape` says already; a size learnt first
// stays (two readers learn the same one).
void learn(std::atomic<uint64_t>& shape, uint64_t facts) {
  constexpr uint64_t kSize = kRawSizeKnown | kRawSizeBits;
  uint64_t was = shape.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t now = (was & kRawSizeKnown) ? was | (facts & ~kSize) : was | facts;
    if (now == was || shape.compare_exchange_weak(was, now, std::memory_order_relaxed)) return;
  }
}

}  // namespace

std::optional<uint64_t> Email::rawSize() const {
  if (raw_) return raw_->size();
  if (rawFile_.empty()) return std::nullopt;
  if (const uint64_t shape = rawShape_.load(std::memory_order_relaxed); shape & kRawSizeKnown) {
    return shape & kRawSizeBits;
  }
  auto size = fs::fileSize(rawFile_);
  if (!size) return std::nullopt;
  if (*size <= kRawSizeBits) learn(rawShape_, kRawSizeKnown | *size);
  return *size;
}

std::optional<bool> Email::rawInWireForm() const {
  const uint64_t shape = rawShape_.load(std::memory_order_relaxed);
  if (!(shape & kRawFormKnown)) return std::nullopt;
  return (shape & kRawInWireForm) != 0;
}

bool Email::noteRawBytes(std::string_view bytes) const {
  const bool wireForm = !bytes.empty() && bytes.back() == '\n' && passesDotTransferUnchanged(bytes);
  uint64_t facts = kRawFormKnown | (wireForm ? kRawInWireForm : 0);
  if (bytes.size() <= kRawSizeBits) facts |= kRawSizeKnown | bytes.size();
  learn(rawShape_, facts);
  return wireForm;
}

std::shared_ptr<const std::string> Email::rawData() const {
  if (raw_ || rawFile_.empty()) return raw_;
  std::string bytes;
  if (auto st = appendRawFile(bytes); !st) {
    LOG("[邮箱] 读取原始邮件文件失败，使用重建的邮件: {}", st.error());
    return nullptr;
  }
  return std::make_shared<const std::string>(std::move(bytes));
}

Status Email::appendRawFile(std::string& out, std::size_t slack) const {
  if (rawFile_.empty()) return fail("the message has no raw file");
  // A known size spares the size lookup and the read that finds the end; a
  // file found not to have it is read as any other.
  if (const uint64_t shape = rawShape_.load(std::memory_order_relaxed);
      (shape & kRawSizeKnown) && (shape & kRawSizeBits) <= kMaxRawFileBytes &&
      fs::readFileOfSize(rawFile_, static_cast<std::size_t>(shape & kRawSizeBits), out, slack)) {
    return {};
  }
  const std::size_t base = out.size();
  if (auto st = fs::readFileAppend(rawFile_, kMaxRawFileBytes, out, slack); !st) return st;
  learn(rawShape_, kRawSizeKnown | (out.size() - base));
  return {};
}

bool Email::sameContent(const Email& o) const {
  // The date must match in its written form too: its offset is part of it.
  return ID == o.ID && Size == o.Size && HasAttach == o.HasAttach && Date == o.Date && Date.offset == o.Date.offset &&
         Date.isZero() == o.Date.isZero() && From == o.From && Subject == o.Subject && ContentType == o.ContentType &&
         MessageID == o.MessageID && BodyType == o.BodyType && To == o.To && Attachments == o.Attachments;
}

namespace {

// The place of a record's body is read and replaced under one of these
// locks, chosen by the record's address: held for a pointer copy only.
std::mutex& bodyLock(const void* record) {
  static std::array<std::mutex, 64> locks;
  return locks[(reinterpret_cast<std::uintptr_t>(record) >> 6) % locks.size()];
}

// Appends the literal `b` points at, read from its file, to `out` (nothing
// on failure).
Status appendLiteral(const StoredBody& b, std::string& out) {
  if (b.length < 2) return failf("read {}: bad body position", b.file->path());
  const std::size_t at = out.size();
  out.resize(at + b.length);
  const std::span<char> literal(out.data() + at, b.length);
  Status st = b.file->readExactly(b.offset, literal);
  if (st && (literal.front() != '"' || literal.back() != '"')) {
    st = failf("read {}: no body text at offset {} (the file changed in place)", b.file->path(), b.offset);
  }
  if (!st) out.resize(at);
  return st;
}

}  // namespace

std::shared_ptr<const StoredBody> Email::storedBody() const {
  std::lock_guard lock(bodyLock(this));
  return body_;
}

void Email::placeBody(std::shared_ptr<const StoredBody> body) const {
  {
    std::lock_guard lock(bodyLock(this));
    body_.swap(body);
  }
  // The place replaced, if this was its last holder, goes outside the lock.
}

Result<std::string> Email::readBody() const {
  const auto b = storedBody();
  if (!b) return std::string();
  if (!b->file) return b->text;
  std::string literal;
  if (auto st = appendLiteral(*b, literal); !st) return fail(std::move(st).error());
  return decodeJsonString(literal);
}

std::string Email::body() const {
  auto text = readBody();
  if (!text) {
    LOG("[邮箱] 读取邮件正文失败: ID={}: {}", ID, text.error());
    return {};
  }
  return std::move(*text);
}

uint64_t Email::bodySize() const {
  const auto b = storedBody();
  if (!b) return 0;
  if (!b->file) return b->text.size();
  if (b->textBytes) return *b->textBytes;
  return body().size();
}

std::string Email::bodyHead(std::size_t bytes) const {
  const auto b = storedBody();
  if (!b) return {};
  if (!b->file) {
    std::size_t cut = std::min(b->text.size(), bytes);
    while (cut < b->text.size() && (static_cast<unsigned char>(b->text[cut]) & 0xC0) == 0x80) ++cut;
    return b->text.substr(0, cut);
  }
  // An escape is at most six bytes for one byte of text ("\u0001"), the
  // literal's opening quote comes first, and a cut escape or character at
  // the end is left out.
  const uint64_t want = uint64_t{bytes} * 6 + 16;
  if (b->length <= want) return body();
  std::string start(static_cast<std::size_t>(want), '\0');
  Result<std::string> text = [&]() -> Result<std::string> {
    if (auto st = b->file->readExactly(b->offset, start); !st) return fail(std::move(st).error());
    return decodeJsonStringStart(start);
  }();
  if (!text) {
    LOG("[邮箱] 读取邮件正文失败: ID={}: {}", ID, text.error());
    return {};
  }
  return std::move(*text);
}

bool Email::bodyEmpty() const {
  const auto b = storedBody();
  if (!b) return true;
  return b->file ? b->length <= 2 : b->text.empty();
}

void Email::setBody(std::string text) {
  if (text.empty()) {
    placeBody(nullptr);
    return;
  }
  auto b = std::make_shared<StoredBody>();
  b->text = std::move(text);
  placeBody(std::move(b));
}

Status Email::appendBodyLiteral(std::string& out, std::optional<uint64_t>& textBytes) const {
  const auto b = storedBody();
  if (!b) {
    out += "\"\"";
    textBytes = 0;
    return {};
  }
  if (!b->file) {
    appendJsonString(out, b->text);
    textBytes = b->text.size();
    return {};
  }
  if (b->canonical) {
    textBytes = b->textBytes;
    return appendLiteral(*b, out);  // copied as it lies
  }
  // Written by another writer: the text is written afresh, the encoder's way.
  std::string literal;
  if (auto st = appendLiteral(*b, literal); !st) return fail(std::move(st).error());
  auto text = decodeJsonString(literal);
  if (!text) return fail(std::move(text).error());
  appendJsonString(out, *text);
  textBytes = text->size();
  return {};
}

}  // namespace pw::store
