/*
 * Builds the MIME tree recursively, with one shared part budget counted down for each child and
 * each encapsulated message. Each node records views into the input and its Content-Type. A
 * multipart body is split into children, and a message/rfc822 body gets one nested message node. A
 * node reached once the budget is zero stays a leaf. findPart then walks IMAP part numbers down
 * this tree.
 */
#include "mime/structure.h"

#include <algorithm>

#include "mime/mime_limits.h"
#include "mime/multipart.h"

namespace pw::mime {

namespace {

// The match is exact, so callers pass lower-case names, as params holds them.
std::string paramOf(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return {};
}

void parseNode(MimeNode& n, std::string_view data, int depth, std::size_t& budget, bool inDigest) {
  n.whole = data;
  if (inDigest) {
    n.type = "message";
    n.subtype = "rfc822";
  }
  Result<Entity> e = Entity::parse(data);
  if (!e) {  // a header block too long to read: one leaf, all body
    n.body = data;
    return;
  }
  n.entity = std::move(*e);
  n.body = n.entity.rawBody();
  // The header is everything in front of the body view, measured by pointer distance because
  // rawBody points into data.
  n.header = data.substr(0, static_cast<std::size_t>(n.body.data() - data.data()));
  if (const auto& ct = n.entity.contentType(); ct) {
    const std::size_t slash = ct->value.find('/');
    n.type = ct->value.substr(0, slash);
    n.subtype = slash == std::string::npos ? std::string() : ct->value.substr(slash + 1);
    n.params = ct->params;
  }
  if (depth >= kMaxStructureDepth || budget == 0) return;
  if (n.type == "multipart") {
    const std::string boundary = paramOf(n.params, "boundary");
    // Without a boundary the multipart cannot be split and stays a leaf; isMultipart then reports
    // false because it has no children.
    if (boundary.empty()) return;
    MultipartSplit split = splitMultipart(n.body, boundary, budget);
    const bool digest = n.subtype == "digest";
    n.children.reserve(split.parts.size());
    for (std::string_view bytes : split.parts) {
      if (budget == 0) break;
      --budget;
      n.children.emplace_back();
      parseNode(n.children.back(), bytes, depth + 1, budget, digest);
    }
  } else if (n.type == "message" && n.subtype == "rfc822") {
    --budget;
    n.message = std::make_unique<MimeNode>();
    parseNode(*n.message, n.body, depth + 1, budget, false);
  }
}

}  // namespace

std::optional<std::string_view> MimeNode::raw(std::string_view name) const { return entity.raw(name); }

uint64_t MimeNode::bodyLines() const {
  uint64_t lines = static_cast<uint64_t>(std::count(body.begin(), body.end(), '\n'));
  if (!body.empty() && body.back() != '\n') ++lines;
  return lines;
}

std::unique_ptr<const Structure> parseStructure(std::string_view raw) {
  auto s = std::make_unique<Structure>();
  std::size_t budget = kMaxParts;
  parseNode(s->root, raw, 0, budget, false);
  return s;
}

PartRef findPart(const Structure& s, const std::vector<uint32_t>& part) {
  if (part.empty()) return {};
  const MimeNode* cur = &s.root;
  bool atMessage = true;  // cur is a message: its parts are numbered from its entity
  bool messageEntity = false;
  for (uint32_t k : part) {
    // The walk enters an encapsulated message only after a number has picked the message/rfc822
    // part itself. For {2,1} on a multipart whose part 2 is message/rfc822 holding plain text, 2
    // picks that part, then 1 enters it and names its entity with messageEntity true.
    if (!atMessage && cur->message) {  // message/rfc822: numbers go on inside it
      cur = cur->message.get();
      atMessage = true;
    }
    if (cur->isMultipart()) {
      if (k == 0 || k > cur->children.size()) return {};
      cur = &cur->children[k - 1];
      messageEntity = false;
    } else if (atMessage) {
      if (k != 1) return {};  // a message that is not multipart has one part: itself
      messageEntity = true;
    } else {
      return {};
    }
    atMessage = false;
  }
  return PartRef{cur, messageEntity};
}

}  // namespace pw::mime
