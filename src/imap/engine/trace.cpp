/*
 * Turns each direction's bytes into prefixed trace lines: append walks the protocol text line by
 * line, checks each ended line for an announced literal, and then shows or skips that many bytes.
 * appendText joins pieces into whole lines, cuts lines that grow too long and escapes control
 * bytes. Sent bytes keep their Stream and buffer across calls until flushSent; each received
 * command is formatted on its own.
 */
#include "imap/engine/trace.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "imap/protocol/lexer.h"
#include "imap/protocol/literal_announce.h"

namespace pw::imap {
namespace {

// Lines longer than this are cut into several trace lines.
constexpr std::size_t kMaxTraceLine = 16 * 1024;

class StdoutSink final : public TraceSink {
 public:
  // The lock keeps one batch together; a short write resumes with the rest, and an interrupted one
  // is retried.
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
  // Subtracting 0x20 from each byte sets its high bit when the byte was below 0x20, and ~w keeps
  // that bit only for bytes under 0x80: 0x0a gives 0xea and is flagged, while 0x41 gives 0x21 and
  // is not. XOR with 0x7f turns DEL into zero, which the same test with one catches.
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

bool ConnTrace::appendText(std::string& out, std::string_view prefix, std::string_view text, Stream& st) {
  bool ended = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    ended = nl != std::string_view::npos;
    text = ended ? text.substr(nl + 1) : std::string_view();
    // An unended piece waits in partial until a later call ends the line or the total reaches
    // kMaxTraceLine, when it is written out as a cut line.
    if (!ended && st.partial.size() + piece.size() < kMaxTraceLine) {
      st.partial.append(piece);
      return false;
    }
    if (!st.partial.empty()) {
      st.partial.append(piece);
      piece = st.partial;
    }
    // A CR is dropped only before a newline, so a line that is cut keeps all its bytes.
    if (ended && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    out.append(prefix);
    // Only the first sent line that starts with the hidden tag and a space is masked; the tag is
    // then forgotten.
    if (&st == &sent_ && !hiddenTag_.empty() && piece.size() > hiddenTag_.size() && piece.starts_with(hiddenTag_) &&
        piece[hiddenTag_.size()] == ' ') {
      out.append("***");
      piece.remove_prefix(hiddenTag_.size());
      hiddenTag_.clear();
    }
    appendEscaped(out, piece);
    out.push_back('\n');
    st.partial.clear();
  }
  return ended;
}

void ConnTrace::append(std::string& out, std::string_view prefix, std::string_view bytes, Stream& st) {
  while (!bytes.empty()) {
    if (st.literalLeft > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(st.literalLeft, bytes.size()));
      if (!st.literalHidden) appendText(out, prefix, bytes.substr(0, n), st);
      st.literalLeft -= n;
      bytes.remove_prefix(n);
      continue;
    }
    // Protocol text up to the end of its line; only it may announce a literal.
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = nl == std::string_view::npos ? bytes : bytes.substr(0, nl + 1);
    bytes.remove_prefix(piece.size());
    keepTail(st.tail, piece);
    // Only text that ended a line can close with a literal announcement; an unended piece waits
    // for the bytes that follow.
    if (!appendText(out, prefix, piece, st)) continue;
    const LiteralAnnounce lit = literalAtEnd(st.tail);
    st.tail.clear();
    if (!lit.present || !lit.valid || lit.size == 0) continue;
    st.literalLeft = lit.size;
    // Literals up to kMaxTracedLiteral bytes are copied: a 1024-byte literal is shown, while a
    // 1025-byte one becomes the placeholder line and its bytes are skipped.
    st.literalHidden = lit.size > kMaxTracedLiteral;
    if (st.literalHidden) {
      out.append(prefix);
      fmt::format_to(std::back_inserter(out), "(literal data, {} bytes, not shown)\n", lit.size);
    }
  }
}

void ConnTrace::received(std::string_view bytes) {
  std::string out;
  Stream st;
  append(out, clientPrefix_, bytes, st);
  // A fresh Stream for each call means a received command never continues an earlier one; an
  // unfinished last line is closed with a newline.
  if (!st.partial.empty()) appendText(out, clientPrefix_, "\n", st);
  if (!out.empty()) sink_->write(out);
}

void ConnTrace::sent(std::string_view bytes) { append(pending_, serverPrefix_, bytes, sent_); }

void ConnTrace::flushSent() {
  if (pending_.empty()) return;
  sink_->write(pending_);
  pending_.clear();
}

void ConnTrace::note(std::string_view text) {
  // Pending sent lines are written first, so the note comes after them.
  flushSent();
  std::string out = notePrefix_;
  appendEscaped(out, text);
  out.push_back('\n');
  sink_->write(out);
}

std::string maskCredentials(std::string_view frame, bool parsed, bool beforeLogin) {
  auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::size_t i = 0;
  while (i < frame.size()) {
    if (!isLetter(frame[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < frame.size() && isLetter(frame[i])) ++i;
    const std::string_view word = frame.substr(start, i - start);
    if (equalsNoCase(word, "LOGIN") || equalsNoCase(word, "AUTHENTICATE") || equalsNoCase(word, "AUTH")) {
      // Keeps the text through the keyword, so "a1 LOGIN bob secret" becomes "a1 LOGIN ***". A tag
      // spelled as one of the keywords is cut there too.
      return std::string(frame.substr(0, i)) + " ***\r\n";
    }
  }
  if (beforeLogin && !parsed) return "***\r\n";
  return std::string(frame);
}

}  // namespace pw::imap
