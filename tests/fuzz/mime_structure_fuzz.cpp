// Fuzz target: the MIME structure and envelope of an arbitrary message kept
// whole. Properties: every part's header and body lie inside the message,
// every part is found again by its part number, and the envelope's address
// lists stay within their bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "mime/envelope.h"
#include "mime/structure.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// `messageLevel`: n is the message or a message inside a message/rfc822
// part; such a node that is not multipart is its own part 1.
void walk(const pw::mime::Structure& s, const pw::mime::MimeNode& n, std::string_view raw, std::vector<uint32_t>& path,
          int depth, bool messageLevel) {
  if (!inside(n.whole, raw) || !inside(n.header, raw) || !inside(n.body, raw)) std::abort();
  if (depth > pw::mime::kMaxStructureDepth + 1) std::abort();
  (void)n.bodyLines();
  (void)pw::mime::envelopeFields(n.entity.header());
  if (n.isMultipart()) {
    for (uint32_t i = 0; i < n.children.size(); ++i) {
      path.push_back(i + 1);
      if (pw::mime::findPart(s, path).node != &n.children[i]) std::abort();
      walk(s, n.children[i], raw, path, depth + 1, false);
      path.pop_back();
    }
  } else if (n.message) {
    if (messageLevel) path.push_back(1);
    walk(s, *n.message, raw, path, depth + 1, true);
    if (messageLevel) path.pop_back();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto s = pw::mime::parseStructure(raw);
  std::vector<uint32_t> path;
  walk(*s, s->root, raw, path, 0, true);
  (void)pw::mime::findPart(*s, {1, 1, 1});
  if (pw::mime::parseAddressList(raw).size() > pw::mime::kMaxEnvelopeAddresses + 1) std::abort();
  return 0;
}
