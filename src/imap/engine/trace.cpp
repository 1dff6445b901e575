#include "imap/engine/trace.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "imap/protocol/lexer.h"

namespace pw::imap {
namespace {

// Lines longer than this are cut into several trace lines.
constexpr std::size_t kMaxTraceLine = 16 * 1024;

class StdoutSink final : public TraceSink {
 public:
  void write(std::string_view lines) override {
    std::lock_guard<std::mutex> lock(mu_);
    while (!lines.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, lines.data(), lines.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write: the trace is best effort
      lines.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mu_;
};

bool needsEscape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// True when one of the eight bytes of `w` is below 0x20 or is 0x7f: a block
// that may need escaping (a tab also answers true). The trace copies every
// byte sent, message bodies included, so the common block is passed whole.
bool mayNeedEscape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  const uint64_t below = (w - kOnes * 0x20) & ~w & kHighBits;
  const uint64_t del = w ^ (kOnes * 0x7f);
  const uint64_t isDel = (del - kOnes) & ~del & kHighBits;
  return (below | isDel) != 0;
}

void appendEscaped(std::string& out, std::string_view line) {
  const char* p = line.data();
  const std::size_t n = line.size();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    // A tail shorter than a block is checked as the line's last eight bytes.
    const std::size_t at = n - i >= 8 ? i : (n >= 8 ? n - 8 : n);
    if (at < n) {
      uint64_t w;
      std::memcpy(&w, p + at, sizeof w);
      if (!mayNeedEscape(w)) {
        i = at + 8;
        continue;
      }
    }
    for (const std::size_t stop = std::min(n, i + 8); i < stop; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (!needsEscape(c)) continue;
      out.append(p + start, i - start);
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      start = i + 1;
    }
  }
  out.append(p + start, n - start);
}

}  // namespace

TraceSinkPtr stdoutTraceSink() {
  static TraceSinkPtr sink = std::make_shared<StdoutSink>();
  return sink;
}

ConnTrace::ConnTrace(TraceSinkPtr sink, uint64_t connId)
    : sink_(std::move(sink)),
      clientPrefix_(fmt::format("[IMAP#{}] C: ", connId)),
      serverPrefix_(fmt::format("[IMAP#{}] S: ", connId)),
      notePrefix_(fmt::format("[IMAP#{}] * ", connId)) {}

void ConnTrace::appendLines(std::string& out, std::string_view prefix, std::string_view bytes, std::string* partial) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    const bool ended = nl != std::string_view::npos;
    bytes = ended ? bytes.substr(nl + 1) : std::string_view();
    if (!ended && partial != nullptr && partial->size() + piece.size() < kMaxTraceLine) {
      partial->append(piece);
      return;
    }
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    out.append(prefix);
    if (partial != nullptr && !partial->empty()) {
      appendEscaped(out, *partial);
      partial->clear();
    }
    appendEscaped(out, piece);
    out.push_back('\n');
  }
}

void ConnTrace::received(std::string_view bytes) {
  std::string out;
  appendLines(out, clientPrefix_, bytes, nullptr);
  if (!out.empty()) sink_->write(out);
}

void ConnTrace::sent(std::string_view bytes) { appendLines(pending_, serverPrefix_, bytes, &partial_); }

void ConnTrace::flushSent() {
  if (pending_.empty()) return;
  sink_->write(pending_);
  pending_.clear();
}

void ConnTrace::note(std::string_view text) {
  flushSent();
  std::string out = notePrefix_;
  appendEscaped(out, text);
  out.push_back('\n');
  sink_->write(out);
}

std::string maskCredentials(std::string_view frame) {
  Lexer lx(frame);
  auto tag = lx.tag();
  if (!tag || !lx.accept(' ')) return std::string(frame);
  auto name = lx.atom();
  if (!name) return std::string(frame);
  const bool login = equalsNoCase(*name, "LOGIN");
  const bool auth = equalsNoCase(*name, "AUTHENTICATE");
  if (!login && !auth) return std::string(frame);
  // Keep what identifies the attempt (the user name, the mechanism).
  std::size_t keep = lx.pos();
  if (lx.accept(' ')) {
    if (login ? lx.astring().has_value() : lx.atom().has_value()) keep = lx.pos();
  }
  std::string out(frame.substr(0, keep));
  if (!lx.atEnd() || keep != lx.pos()) out += " ***";
  out += "\r\n";
  return out;
}

}  // namespace pw::imap
