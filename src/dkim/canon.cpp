#include "dkim/canon.h"

#include "base/text.h"

namespace pw::dkim {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The line of `text` that starts at `pos`, without its line end; `next` is
// set to the start of the following line (text.size() after the last).
std::string_view lineAt(std::string_view text, std::size_t pos, std::size_t& next) {
  const std::size_t lf = text.find('\n', pos);
  std::size_t end = lf == std::string_view::npos ? text.size() : lf;
  next = lf == std::string_view::npos ? text.size() : lf + 1;
  if (lf != std::string_view::npos && end > pos && text[end - 1] == '\r') --end;
  return text.substr(pos, end - pos);
}

// Appends `line` with each run of blanks as one space and no trailing blanks.
// `pendingSpace` carries a run of blanks across calls (for unfolded fields).
void appendCompressed(std::string& out, std::string_view line, bool& pendingSpace) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (isBlank(line[i])) {
      pendingSpace = true;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < line.size() && !isBlank(line[end])) ++end;
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out.append(line.data() + i, end - i);
    i = end;
  }
}

std::string_view trimLeftBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<SplitMessage> splitMessage(std::string_view message) {
  SplitMessage out;
  std::size_t pos = 0;
  std::size_t fieldStart = std::string_view::npos;
  std::size_t fieldEnd = 0;  // end of the current field's last line, without its line end
  auto finishField = [&]() -> Status {
    if (fieldStart == std::string_view::npos) return {};
    const std::string_view text = message.substr(fieldStart, fieldEnd - fieldStart);
    if (text.size() > kMaxFieldBytes) return failf("header field longer than {} bytes", kMaxFieldBytes);
    const std::size_t colon = text.find(':');
    const std::string_view name = trimRightBlanks(text.substr(0, colon));
    if (name.empty()) return fail("header field without a name");
    for (char c : name) {
      if (c < '!' || c > '~') return fail("header field name with a byte that is not printable ASCII");
    }
    if (out.fields.size() == kMaxHeaderFields) return failf("more than {} header fields", kMaxHeaderFields);
    out.fields.push_back(HeaderField{name, text});
    fieldStart = std::string_view::npos;
    return {};
  };
  while (pos < message.size()) {
    std::size_t next = 0;
    const std::string_view line = lineAt(message, pos, next);
    if (line.empty()) {
      if (auto ok = finishField(); !ok) return fail(std::move(ok).error());
      out.body = message.substr(next);
      return out;
    }
    if (isBlank(line.front())) {
      if (fieldStart == std::string_view::npos) return fail("header starts with a continuation line");
      if (pos - fieldStart > kMaxFieldBytes) return failf("header field longer than {} bytes", kMaxFieldBytes);
    } else {
      if (auto ok = finishField(); !ok) return fail(std::move(ok).error());
      if (line.find(':') == std::string_view::npos) return fail("header line without a colon");
      fieldStart = pos;
    }
    fieldEnd = pos + line.size();
    pos = next;
  }
  if (auto ok = finishField(); !ok) return fail(std::move(ok).error());
  return out;
}

std::string relaxedHeader(const HeaderField& field) {
  // Unfolding removes the line ends; the blank that starts each continuation
  // line stays and is compressed with its neighbours.
  std::string value;
  const std::string_view text = field.text;
  std::size_t pos = text.find(':') + 1;  // splitMessage guarantees the colon
  while (pos < text.size()) {
    std::size_t next = 0;
    value += lineAt(text, pos, next);
    pos = next;
  }
  std::string out = toLowerAscii(field.name);
  out += ':';
  bool pendingSpace = false;
  appendCompressed(out, trimLeftBlanks(value), pendingSpace);
  out += "\r\n";
  return out;
}

std::string relaxedBody(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2);
  std::size_t emptyLines = 0;  // held back until a non-empty line follows
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t next = 0;
    const std::size_t mark = out.size();
    bool pendingSpace = false;
    appendCompressed(out, lineAt(body, pos, next), pendingSpace);
    pos = next;
    if (out.size() == mark) {
      ++emptyLines;
      continue;
    }
    if (emptyLines > 0) {
      std::string lineEnds;
      for (; emptyLines > 0; --emptyLines) lineEnds += "\r\n";
      out.insert(mark, lineEnds);
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace pw::dkim
