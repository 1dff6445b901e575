// Fuzz target for the mailbox file decoder. Properties:
//  - the scanner hands over the same records however the input is split;
//  - a file loads as a stream exactly when it decodes in memory, with the
//    same records and the same body texts;
//  - whatever decodes encodes to a file that decodes again and encodes to the
//    very same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/mailbox_json.h"
#include "store/mailbox_scan.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Turns every scanner callback into a one-letter tag followed by its text, all in one string, so
// two scans compare with a single string equality. Each callback returns an empty status, so the
// scan goes on.
struct Recorder : pw::store::MailboxScanner::Sink {
  std::string events;
  pw::Status root(std::string_view json) override {
    events.append("R").append(json);
    return {};
  }
  pw::Status emails(bool array, std::string_view json) override {
    events.append(array ? "A" : "E").append(json);
    return {};
  }
  // A body span adds its offset, length, text byte count ('?' when unknown) and 'c' or 'f' for
  // canonical, so a split that moved or changed a span changes the string.
  pw::Status element(std::string_view json, const std::optional<pw::store::BodySpan>& body) override {
    events.append("L").append(json);
    if (body) {
      events += std::to_string(body->offset) + "+" + std::to_string(body->length) + "/" +
                (body->textBytes ? std::to_string(*body->textBytes) : "?") + (body->canonical ? "c" : "f");
    }
    return {};
  }
  pw::Status member(std::string_view name, std::string_view json) override {
    events.append("M").append(name).append("=").append(json);
    return {};
  }
};

// Feeds the input in three pieces cut at cut1 and cut2, where cut1 <= cut2 <= size. It returns
// nullopt if any feed or finish fails. With cut1 = cut2 = size the first piece is the whole input
// and the other two are empty.
std::optional<std::string> scan(std::string_view input, std::size_t cut1, std::size_t cut2) {
  Recorder r;
  pw::store::MailboxScanner scanner(r, false);
  if (!scanner.feed(input.substr(0, cut1))) return std::nullopt;
  if (!scanner.feed(input.substr(cut1, cut2 - cut1))) return std::nullopt;
  if (!scanner.feed(input.substr(cut2))) return std::nullopt;
  if (!scanner.finish()) return std::nullopt;
  return r.events;
}

// The input as a file that lives in memory.
std::shared_ptr<const pw::fs::ReadOnlyFile> memoryFile(std::string_view bytes) {
  // memfd_create gives an anonymous in-memory file, and its /proc/self/fd path lets
  // ReadOnlyFile::open take it like any file on disk.
  const int fd = ::memfd_create("mailbox", MFD_CLOEXEC);
  check(fd >= 0);
  check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  auto file = pw::fs::ReadOnlyFile::open("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  check(file.has_value());
  return std::shared_ptr<const pw::fs::ReadOnlyFile>(std::move(*file));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The first byte picks cut1 in [0, size] and the last byte picks cut2 in [cut1, size]. Example:
  // with size 10 and data[0] = 25, cut1 = 25 % 11 = 3; with data[9] = 20, cut2 = 3 + 20 % 8 = 7.
  // An empty input leaves both at 0.
  const std::size_t cut1 = size == 0 ? 0 : data[0] % (size + 1);
  const std::size_t cut2 = size == 0 ? 0 : cut1 + data[size - 1] % (size - cut1 + 1);
  // One feed of the whole input gives the reference events that the split scan must reproduce.
  auto whole = scan(input, size, size);
  auto split = scan(input, cut1, cut2);
  check(whole.has_value() == split.has_value());
  if (whole) check(*whole == *split);

  // The in-memory decoder and the streamed file decoder must agree on success. The counter `read`
  // goes to the streaming call and is not checked here.
  auto first = pw::store::decodeMailbox(input);
  uint64_t read = 0;
  auto streamed = pw::store::decodeMailboxFile(memoryFile(input), read);
  check(first.has_value() == streamed.has_value());
  if (!first) return 0;
  check(first->emails.size() == streamed->emails.size());
  // Entries are compared pairwise, null slots included. Both bodies must read back equal, and the
  // streamed entry's bodySize must equal that text's length.
  for (std::size_t i = 0; i < first->emails.size(); ++i) {
    const auto& a = first->emails[i];
    const auto& b = streamed->emails[i];
    check((a == nullptr) == (b == nullptr));
    if (!a) continue;
    check(a->sameContent(*b));
    auto textA = a->readBody();
    auto textB = b->readBody();
    check(textA && textB && *textA == *textB);
    check(b->bodySize() == textA->size());
  }

  // Encoding must reach a fixed point: the decoded mailbox encodes, that encoding decodes and
  // encodes to identical bytes, and the streamed decode encodes to those same bytes too.
  auto encoded = pw::store::encodeMailbox(first->emails, first->emailsAbsent, first->nextUID);
  check(encoded.has_value());
  auto second = pw::store::decodeMailbox(*encoded);
  check(second.has_value());
  auto again = pw::store::encodeMailbox(second->emails, second->emailsAbsent, second->nextUID);
  check(again && *again == *encoded);
  auto fromFile = pw::store::encodeMailbox(streamed->emails, streamed->emailsAbsent, streamed->nextUID);
  check(fromFile && *fromFile == *encoded);
  return 0;
}
