// MessageContent over a message kept whole: its bytes as received, its MIME
// structure (mime/structure.h) for BODYSTRUCTURE and part sections, and its
// envelope from its own header. Trusts nothing in the message; the parse is
// bounded by the mime folder's limits.
#include <fmt/format.h>

#include "base/text.h"
#include "imap/service/message_content.h"
#include "mime/envelope.h"
#include "mime/sections.h"
#include "mime/structure.h"

namespace pw::imap {
namespace {

// Copies the node's raw field value so it outlives the parse; none when the node has no such
// field.
std::optional<std::string> rawField(const mime::MimeNode& n, std::string_view name) {
  if (auto v = n.raw(name)) return std::string(*v);
  return std::nullopt;
}

// Copies each parsed address into the engine's Address, keeping name, adl, mailbox and host in
// that order.
std::vector<Address> addressesOf(const std::vector<mime::EnvelopeAddress>& list) {
  std::vector<Address> out;
  out.reserve(list.size());
  for (const auto& a : list) out.push_back(Address{a.name, a.adl, a.mailbox, a.host});
  return out;
}

// Maps each envelope field parsed from the header straight onto the engine's Envelope; absent
// fields stay as the parser left them.
std::shared_ptr<const Envelope> envelopeFrom(const mime::Header& header) {
  const mime::EnvelopeFields f = mime::envelopeFields(header);
  auto env = std::make_shared<Envelope>();
  env->date = f.date;
  env->subject = f.subject;
  env->from = addressesOf(f.from);
  env->sender = addressesOf(f.sender);
  env->replyTo = addressesOf(f.replyTo);
  env->to = addressesOf(f.to);
  env->cc = addressesOf(f.cc);
  env->bcc = addressesOf(f.bcc);
  env->inReplyTo = f.inReplyTo;
  env->messageId = f.messageId;
  return env;
}

// Recurses through the parsed tree. A multipart node gets one child structure per part. An
// encapsulated message gets line count, envelope and nested structure. Any other text part gets a
// line count.
BodyStructure structureOf(const mime::MimeNode& n) {
  BodyStructure b;
  b.type = n.type;
  b.subtype = n.subtype;
  b.params = n.params;
  const bool text = n.type == "text";
  if (text) {
    bool hasCharset = false;
    // The name is compared exactly, so only a parameter already named "charset" suppresses the
    // added default.
    for (const auto& p : b.params) hasCharset = hasCharset || p.first == "charset";
    if (!hasCharset) b.params.emplace_back("charset", "us-ascii");  // the default of RFC 2045
  }
  b.id = rawField(n, "Content-ID");
  b.description = rawField(n, "Content-Description");
  // A missing or blank Content-Transfer-Encoding is reported as "7bit".
  const std::string_view cte = trimSpace(n.raw("Content-Transfer-Encoding").value_or(""));
  b.encoding = cte.empty() ? "7bit" : std::string(cte);
  b.size = n.body.size();
  b.md5 = rawField(n, "Content-MD5");
  if (auto d = n.entity.contentDisposition()) b.disposition = Disposition{d->value, d->params};
  if (auto lang = n.raw("Content-Language")) {
    // Splits on commas and trims each tag: "en, fr ,," yields "en" and "fr", with empty pieces
    // dropped.
    for (std::string_view rest = *lang; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      std::string_view tag = trimSpace(rest.substr(0, comma));
      if (!tag.empty()) b.language.emplace_back(tag);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  b.location = rawField(n, "Content-Location");
  if (n.isMultipart()) {
    b.parts.reserve(n.children.size());
    for (const auto& c : n.children) b.parts.push_back(structureOf(c));
  } else if (n.message) {
    b.lines = n.bodyLines();
    b.envelope = envelopeFrom(n.message->entity.header());
    b.message = std::make_shared<const BodyStructure>(structureOf(*n.message));
  } else if (text) {
    b.lines = n.bodyLines();
  }
  return b;
}

// A header section of the message text `msg`.
std::optional<Bytes> messageSection(const MessageContent& c, std::string_view msg, const Section& s) {
  using T = Section::Text;
  switch (s.text) {
    case T::Whole: return c.share(msg);
    case T::Header: return c.share(mime::headerSection(msg));
    case T::Text: return c.share(mime::textSection(msg));
    case T::HeaderFields: return Bytes::from(mime::selectHeaderFields(msg, s.fields, false));
    case T::HeaderFieldsNot: return Bytes::from(mime::selectHeaderFields(msg, s.fields, true));
    case T::Mime: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// A null buffer gives nullptr. Otherwise the header and text views are taken at once, but the MIME
// tree and envelope are left for first use.
std::shared_ptr<const MessageContent> MessageContent::fromRaw(std::shared_ptr<const std::string> raw) {
  if (!raw) return nullptr;
  std::shared_ptr<MessageContent> c(new MessageContent());
  c->whole_ = *raw;
  c->header_ = mime::headerSection(c->whole_);
  c->text_ = mime::textSection(c->whole_);
  c->raw_ = true;
  // The views point into the string that `raw` owns; moving the pointer into `owner_` keeps that
  // string alive and in place.
  c->owner_ = std::move(raw);
  return c;
}

const mime::Structure& MessageContent::tree() const {
  // Parses once even with concurrent callers, and sets `tree_` and `structure_` together, so
  // `structure()` can rely on either once this returns.
  std::call_once(treeOnce_, [this] {
    tree_ = mime::parseStructure(whole_);
    structure_ = std::make_shared<const BodyStructure>(structureOf(tree_->root));
  });
  return *tree_;
}

std::shared_ptr<const BodyStructure> MessageContent::structure() const {
  // For raw content `structure_` stays null until the tree is parsed, so the parse is forced here.
  if (raw_) (void)tree();
  return structure_;
}

std::shared_ptr<const Envelope> MessageContent::envelope() const {
  if (!raw_) return nullptr;
  // Parsed from the header block alone on first call; later calls return the same object.
  std::call_once(envelopeOnce_, [this] { envelope_ = envelopeOfHeader(header_); });
  return envelope_;
}

std::shared_ptr<const Envelope> envelopeOfHeader(std::string_view header) {
  std::size_t bodyStart = 0;
  Result<mime::Header> h = mime::Header::parse(header, bodyStart);
  // A header that fails to parse still yields an Envelope, with every member empty, never nullptr.
  return h ? envelopeFrom(*h) : std::make_shared<const Envelope>();
}

std::optional<Bytes> MessageContent::rawSection(const Section& s) const {
  using T = Section::Text;
  if (s.part.empty()) {
    switch (s.text) {
      // Top-level HEADER and TEXT reuse the views found in `fromRaw`; the whole text and field
      // lists go through `messageSection`, and MIME with no part gives none.
      case T::Header: return share(header_);
      case T::Text: return share(text_);
      default: return messageSection(*this, whole_, s);
    }
  }
  // Resolves the part path against the parsed tree, parsing it first if needed; an absent path
  // gives none.
  const mime::PartRef ref = mime::findPart(tree(), s.part);
  if (!ref.node) return std::nullopt;
  switch (s.text) {
    case T::Whole: return share(ref.node->body);
    case T::Mime:
      // For a part that is an encapsulated message's entity, MIME yields only its Content-*
      // fields; for any other part, its whole header block is shared.
      if (ref.messageEntity) return Bytes::from(mime::selectHeaderFields(ref.node->header, mimeHeaderFields(), false));
      return share(ref.node->header);
    default:
      // HEADER, TEXT and the field lists of a part exist for an encapsulated message only.
      if (!ref.node->message) return std::nullopt;
      // HEADER, TEXT and field lists are taken from the encapsulated message's own text, not from
      // the outer part.
      return messageSection(*this, ref.node->message->whole, s);
  }
}

}  // namespace pw::imap
