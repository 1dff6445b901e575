#include "mime/header.h"

#include "base/text.h"
#include "mime/mime_limits.h"

namespace pw::mime {

namespace {

bool isWsp(char c) { return c == ' ' || c == '\t'; }

// The line at `pos`: its content (without the line ending) and the offset of
// the next line.
std::string_view lineAt(std::string_view data, std::size_t pos, std::size_t& next) {
  const std::size_t lf = data.find('\n', pos);
  next = lf == std::string_view::npos ? data.size() : lf + 1;
  std::string_view line = data.substr(pos, (lf == std::string_view::npos ? data.size() : lf) - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A field name: printable US-ASCII without ":", white space allowed before the
// colon (the obsolete syntax).
bool fieldName(std::string_view line, std::string_view& name, std::string_view& rest) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view n = line.substr(0, colon);
  while (!n.empty() && isWsp(n.back())) n.remove_suffix(1);
  if (n.empty()) return false;
  for (char c : n) {
    if (c < 33 || c > 126) return false;
  }
  name = n;
  rest = line.substr(colon + 1);
  return true;
}

std::string_view trimWsp(std::string_view s) {
  while (!s.empty() && isWsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWsp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Header> Header::parse(std::string_view data, std::size_t& bodyStart) {
  Header h;
  std::size_t pos = 0;
  std::size_t size = 0;
  std::string pending;  // value of the field being read, lines joined
  auto finish = [&] {
    if (h.fields_.empty()) return;
    h.fields_.back().value = std::string(trimWsp(pending));
    pending.clear();
  };
  while (pos < data.size()) {
    std::size_t next;
    const std::string_view line = lineAt(data, pos, next);
    if (line.empty()) {  // the empty line that ends the block
      pos = next;
      break;
    }
    std::string_view name, rest;
    const bool continuation = isWsp(line.front()) && !h.fields_.empty();
    if (!continuation && !fieldName(line, name, rest)) break;  // body text
    size += next - pos;
    if (size > kMaxHeaderBytes) return fail("message: header exceeds maximum size");
    if (continuation) {
      pending += line;
    } else {
      finish();
      h.fields_.push_back(HeaderField{std::string(name), {}});
      pending.assign(rest);
    }
    pos = next;
  }
  finish();
  bodyStart = pos;
  return h;
}

const HeaderField* Header::find(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (equalFold(f.name, name)) return &f;
  }
  return nullptr;
}

}  // namespace pw::mime
