/*
 * Builds the IMAP view of a stored record that has no readable raw file, and derives the FETCH
 * items that come from stored fields. `of` picks the raw path when the record has readable raw
 * data and otherwise calls `rebuilt`. `rebuilt` hands the fields to `mime::ImapMessage`, keeps
 * string views into its text, and stores the message in `owner_` so those views and every `Bytes`
 * slice stay valid. `section` then answers from those views. The free functions map stored flags,
 * addresses, identifiers and dates onto their FETCH forms.
 */
#include "imap/service/message_content.h"

#include <fmt/format.h>

#include "base/text.h"
#include "mime/rebuild.h"
#include "mime/sections.h"

namespace pw::imap {
namespace {

// Copies the record's fields one to one, flattening the optional To list with `store::items`, so
// the MIME layer never touches `store::Email`.
mime::StoredFields fieldsOf(const store::Email& e) {
  mime::StoredFields f;
  f.from = e.From;
  f.to = store::items(e.To);
  f.subject = e.Subject;
  f.date = e.Date;
  f.id = e.ID;
  f.messageId = e.MessageID;
  f.contentType = e.ContentType;
  f.bodyType = e.BodyType;
  f.body = e.body();
  return f;
}

// The match ignores case, so a stored "\seen" is dropped too; `flagsOf` emits these three from the
// read and deleted marks instead.
bool isSystemFlagShownApart(std::string_view flag) {
  return equalFold(flag, "\\Seen") || equalFold(flag, "\\Deleted") || equalFold(flag, "\\Recent");
}

}  // namespace

const std::vector<std::string>& mimeHeaderFields() {
  static const std::vector<std::string> fields = {
      "CONTENT-TYPE",        "CONTENT-TRANSFER-ENCODING", "CONTENT-DISPOSITION", "CONTENT-ID",
      "CONTENT-DESCRIPTION", "CONTENT-LANGUAGE",          "CONTENT-LOCATION",    "CONTENT-MD5"};
  return fields;
}

// A record that claims raw data but whose read yields a null pointer falls through to the rebuilt
// form, so a message is always returned.
std::shared_ptr<const MessageContent> MessageContent::of(const store::Email& email) {
  if (email.hasRawData()) {
    if (auto raw = email.rawData()) return fromRaw(std::move(raw));
  }
  return rebuilt(email);
}

std::shared_ptr<const MessageContent> MessageContent::rebuilt(const store::Email& email) {
  // Made shared because `owner_` takes it at the end; `whole_`, `header_` and `text_` are views
  // into its buffers.
  auto message = std::make_shared<const mime::ImapMessage>(fieldsOf(email));
  std::shared_ptr<MessageContent> c(new MessageContent());
  c->whole_ = message->whole();
  c->header_ = message->header();
  c->text_ = message->text();
  const mime::BodyStructure& s = message->structure();
  auto structure = std::make_shared<BodyStructure>();
  structure->type = s.type;
  structure->subtype = s.subtype;
  // Only the charset is carried as a parameter; the rebuilt body is described as a single leaf
  // part.
  structure->params = {{"charset", s.charset}};
  structure->encoding = s.encoding;
  structure->size = s.size;
  structure->lines = s.lines;
  c->structure_ = std::move(structure);
  // Moved in only after the views are taken; moving the `shared_ptr` leaves the pointed-to message
  // and its buffers in place.
  c->owner_ = std::move(message);
  return c;
}

// The returned `Bytes` also holds `owner_`, so a slice outlives this `MessageContent` if the
// writer still needs it.
Bytes MessageContent::share(std::string_view part) const { return Bytes(owner_, part); }

std::optional<Bytes> MessageContent::section(const Section& s) const {
  using T = Section::Text;
  if (raw_) return rawSection(s);
  if (s.part.empty()) {
    switch (s.text) {
      case T::Whole: return share(whole_);
      case T::Header: return share(header_);
      case T::Text: return share(text_);
      // Selected fields are not contiguous in the message, so these build a new buffer instead of
      // sharing a slice.
      case T::HeaderFields: return Bytes::from(mime::selectHeaderFields(whole_, s.fields, false));
      case T::HeaderFieldsNot: return Bytes::from(mime::selectHeaderFields(whole_, s.fields, true));
      case T::Mime: return std::nullopt;  // MIME names a part
    }
    // Reached only for a `Section::Text` value outside the cases above.
    return std::nullopt;
  }
  // A rebuilt message is single-part: it has one part, 1: its body. HEADER and TEXT of a
  // part exist only for an attached message, which a single part is not.
  if (s.part.size() == 1 && s.part[0] == 1) {
    switch (s.text) {
      // BODY[1] of a single-part message is its body, the same bytes as BODY[TEXT].
      case T::Whole: return share(text_);
      case T::Mime: return Bytes::from(mime::selectHeaderFields(whole_, mimeHeaderFields(), false));
      default: return std::nullopt;
    }
  }
  // Any other part path, such as 2 or 1.1, names nothing in a one-part message.
  return std::nullopt;
}

std::vector<std::string> flagsOf(bool read, bool deleted, const std::vector<std::string>& stored) {
  std::vector<std::string> out;
  out.reserve(stored.size() + 2);
  // Exactly one of the two always comes first, so the list is never empty; the reserve of two
  // extra covers it and \Deleted.
  out.emplace_back(read ? "\\Seen" : "\\Recent");
  if (deleted) out.emplace_back("\\Deleted");
  for (const std::string& f : stored) {
    if (!isSystemFlagShownApart(f)) out.push_back(f);
  }
  return out;
}

Address addressOf(std::string_view text) {
  Address a;
  a.name = std::string(text);
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) {
    a.mailbox = std::string(text);
    a.host = std::string();
    return a;
  }
  a.mailbox = std::string(text.substr(0, at));
  const std::string_view rest = text.substr(at + 1);
  // Text after a second "@" is cut off: "a@b@c" gives mailbox "a", host "b", name "a@b@c".
  a.host = std::string(rest.substr(0, rest.find('@')));
  return a;
}

std::string messageIdOf(const store::Email& email) {
  if (!email.MessageID.empty()) return email.MessageID;
  // For a record with ID 42 and no stored Message-ID this gives "<42@" + `kMessageIdHost` + ">".
  return fmt::format("<{}@{}>", email.ID, mime::kMessageIdHost);
}

std::shared_ptr<const Envelope> envelopeOf(const store::Email& email) {
  auto env = std::make_shared<Envelope>();
  env->date = formatRFC1123Z(email.Date);
  env->subject = email.Subject;
  // Empty sender and recipient texts are skipped, so `from` and `to` can come out empty.
  if (!email.From.empty()) env->from.push_back(addressOf(email.From));
  for (const std::string& to : store::items(email.To)) {
    if (!to.empty()) env->to.push_back(addressOf(to));
  }
  env->messageId = messageIdOf(email);
  return env;
}

DateTime internalDateOf(const store::Email& email) {
  // Example: a stored offset of 19800 becomes 330; the bound keeps the result under one day of
  // minutes.
  int offset = email.Date.offset / 60;
  if (offset < -1439 || offset > 1439) offset = 0;  // not a zone: shown in UTC
  return DateTime{email.Date.sec, offset};
}

}  // namespace pw::imap
