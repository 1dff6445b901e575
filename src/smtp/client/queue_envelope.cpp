/*
 * Turns a QueueEnvelope into its text file and back. encodeEnvelope writes the magic line, id,
 * created time, sender, one rcpt line per recipient and "end", escaping every text field so that
 * it holds no space, control byte or line break. parseEnvelope reads that text line by line: the
 * magic line first, then id, created and from once each, any number of rcpt lines up to the bound,
 * and nothing after "end". kStates serves both directions, so a state added there is written and
 * read alike.
 */
#include "smtp/client/queue_envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"

namespace pw::smtp {

namespace {

constexpr std::string_view kMagic = "postwick-queue 1";
constexpr int64_t kMaxNumber = 1'000'000'000'000;  // far beyond any time or count we write
constexpr std::array<std::pair<RecipientState, const char*>, 5> kStates = {{
    {RecipientState::Pending, "pending"},
    {RecipientState::Delivered, "delivered"},
    {RecipientState::Failed, "failed"},
    {RecipientState::Expired, "expired"},
    {RecipientState::Bounced, "bounced"},
}};

bool needsEscape(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Space and control bytes would split a field or a line; '%' itself is escaped so that unescape
  // never takes a literal percent for an escape.
  return u <= 0x20 || u == 0x7f || c == '%';
}

// A field as written: "-" for the empty text, every byte that could break a
// line or a field as %XX.
std::string escape(std::string_view s) {
  if (s.empty()) return "-";
  // Without this a real "-" would read back as the empty text; it is written "%2D" and unescapes
  // to "-".
  if (s == "-") return "%2D";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (needsEscape(c)) {
      // Two upper-case hex digits, e.g. a space becomes "%20" and a line feed "%0A".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s) {
  if (s == "-") return std::string();
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow '%': for "ab%4" (size 4) at i=2, i+2=4 fails here instead of
    // reading past the end.
    if (i + 2 >= s.size()) return fail("bad escape");
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return fail("bad escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the decoded bytes, so "%20" counts as one byte of the field.
  if (out.size() > kMaxEnvelopeField) return fail("field too long");
  return out;
}

Result<int64_t> number(std::string_view s) {
  // At most 13 digits keeps n below 10^13, far inside int64_t, before the kMaxNumber check;
  // leading zeros pass.
  if (s.empty() || s.size() > 13) return fail("bad number");
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("bad number");
    n = n * 10 + (c - '0');
  }
  if (n > kMaxNumber) return fail("bad number");
  return n;
}

Result<RecipientState> parseState(std::string_view s) {
  for (const auto& [state, name] : kStates) {
    if (s == name) return state;
  }
  return fail("unknown state");
}

}  // namespace

const char* stateName(RecipientState s) {
  for (const auto& [state, name] : kStates) {
    if (state == s) return name;
  }
  return "pending";
}

bool QueueEnvelope::done() const {
  return std::all_of(rcpts.begin(), rcpts.end(), [](const QueuedRecipient& r) { return r.done(); });
}

std::string keptReply(std::string_view reply) {
  if (reply.size() <= kMaxKeptReply) return std::string(reply);
  // Steps back from the first dropped byte while it is a UTF-8 continuation byte (10xxxxxx), so
  // the cut lands before a lead byte; e.g. a three-byte character at bytes 511 to 513 gives a cut
  // at 511.
  std::size_t cut = kMaxKeptReply;
  while (cut > 0 && (static_cast<unsigned char>(reply[cut]) & 0xC0) == 0x80) --cut;
  return std::string(reply.substr(0, cut));
}

bool isQueueId(std::string_view id) {
  // Letters and digits only, so an ID can never hold '/' or '.' when it names a file.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::string encodeEnvelope(const QueueEnvelope& env) {
  std::string out;
  out += kMagic;
  out += "\nid " + escape(env.id);
  out += fmt::format("\ncreated {}", env.created);
  out += "\nfrom " + escape(env.from);
  for (const auto& r : env.rcpts) {
    // Fields are separated by single spaces; the escaped address and reply hold none, so
    // parseEnvelope sees exactly six fields.
    out += fmt::format("\nrcpt {} {} {} {} {}", stateName(r.state), r.attempts, r.nextTry, escape(r.address),
                       escape(r.lastReply));
  }
  out += "\nend\n";
  return out;
}

Result<QueueEnvelope> parseEnvelope(std::string_view text) {
  // Bounded before any parsing work.
  if (text.size() > kMaxEnvelopeFile) return failf("envelope: file larger than {} bytes", kMaxEnvelopeFile);
  QueueEnvelope env;
  bool hasId = false, hasCreated = false, hasFrom = false, ended = false;
  std::size_t lineNo = 0;
  auto bad = [&](std::string_view what) { return failf("envelope: {} (line {})", what, lineNo); };
  while (!text.empty()) {
    ++lineNo;
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return bad("line without end");
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    // "end" must be the last line: even an empty line after it fails.
    if (ended) return bad("data after the end");
    if (lineNo == 1) {
      if (line != kMagic) return bad("not a queue envelope");
      continue;
    }
    if (line == "end") {
      ended = true;
      continue;
    }
    const auto fields = split(line, ' ');
    const std::string_view key = fields[0];
    // A second id, created or from line fails the once-only check and falls to "unexpected line".
    if (key == "id" && fields.size() == 2 && !hasId) {
      auto id = unescape(fields[1]);
      if (!id || !isQueueId(*id)) return bad("bad id");
      env.id = std::move(*id);
      hasId = true;
    } else if (key == "created" && fields.size() == 2 && !hasCreated) {
      auto n = number(fields[1]);
      if (!n) return bad("bad created time");
      env.created = *n;
      hasCreated = true;
    } else if (key == "from" && fields.size() == 2 && !hasFrom) {
      auto from = unescape(fields[1]);
      if (!from) return bad("bad sender");
      env.from = std::move(*from);
      hasFrom = true;
    } else if (key == "rcpt" && fields.size() == 6) {
      // Checked before adding, so at most kMaxQueuedRecipients are kept.
      if (env.rcpts.size() >= kMaxQueuedRecipients) return bad("too many recipients");
      QueuedRecipient r;
      auto state = parseState(fields[1]);
      auto attempts = number(fields[2]);
      auto next = number(fields[3]);
      auto address = unescape(fields[4]);
      auto reply = unescape(fields[5]);
      // The attempts cap keeps the cast to int below from overflowing; an empty address is
      // refused.
      if (!state || !attempts || !next || !address || address->empty() || !reply || *attempts > 1'000'000) {
        return bad("bad recipient");
      }
      r.state = *state;
      r.attempts = static_cast<int>(*attempts);
      r.nextTry = *next;
      r.address = std::move(*address);
      r.lastReply = std::move(*reply);
      env.rcpts.push_back(std::move(r));
    } else {
      return bad("unexpected line");
    }
  }
  // A file without "end" is taken as cut short, whatever else it holds.
  if (!ended) return failf("envelope: cut short (no end line)");
  if (!hasId || !hasCreated || !hasFrom) return failf("envelope: id, created time or sender missing");
  if (env.rcpts.empty()) return failf("envelope: no recipients");
  return env;
}

}  // namespace pw::smtp
