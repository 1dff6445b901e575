// What FETCH serves of one stored message: its whole text, header block and
// body, its body structure, and the values of the items that come from the
// stored fields (flags, envelope, internal date).
//
// A MessageContent is the message as IMAP shows it: the message kept whole
// (its raw file), with its real MIME structure and an envelope from its own
// header, or, for a message without one, the message rebuilt from the stored
// fields (mime::ImapMessage: one text part). Everything below (sections,
// sizes, search) works on either.
//
// Pure functions over immutable values; thread-safe. A MessageContent is
// shared (shared_ptr) so that the engine's writer can send slices of it
// without a copy (Bytes).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/engine/message_data.h"
#include "imap/protocol/command.h"
#include "store/email.h"

namespace pw::mime {
struct Structure;
}

namespace pw::imap {

class MessageContent {
 public:
  // The message as received, shared (sections are slices of it). Its MIME
  // structure (bounded as mime/structure.h says) and its envelope are parsed
  // on first use, once, so that serving only its size or header costs no
  // parse.
  static std::shared_ptr<const MessageContent> fromRaw(std::shared_ptr<const std::string> raw);
  // The record's raw message when it has one that can be read, else the
  // rebuilt message. Reads a file: call it without the mailbox's lock.
  static std::shared_ptr<const MessageContent> of(const store::Email& email);

  // The message rebuilt from the stored fields (placeholder bodies become a
  // notice; the stored record is not changed).
  static std::shared_ptr<const MessageContent> rebuilt(const store::Email& email);

  // BODY[] and RFC822; its length is RFC822.SIZE.
  std::string_view whole() const { return whole_; }
  // BODY[HEADER]: the header block with the empty line that ends it.
  std::string_view header() const { return header_; }
  // BODY[TEXT]: everything after the header block.
  std::string_view text() const { return text_; }
  uint64_t size() const { return whole_.size(); }
  // BODY and BODYSTRUCTURE.
  std::shared_ptr<const BodyStructure> structure() const;

  // The content of a body section, sharing this buffer where it can; none
  // when the message has no such section (the engine answers NIL).
  std::optional<Bytes> section(const Section& section) const;
  // A slice of this content as shared bytes.
  Bytes share(std::string_view part) const;
  // ENVELOPE from the header of a raw message; nullptr for a rebuilt one
  // (whose envelope comes from the stored fields: envelopeOf).
  std::shared_ptr<const Envelope> envelope() const;
  bool isRaw() const { return raw_; }

 private:
  MessageContent() = default;
  std::optional<Bytes> rawSection(const Section& section) const;
  // A raw message's structure, parsed on first use (thread-safe).
  const mime::Structure& tree() const;

  std::shared_ptr<const void> owner_;  // keeps the views below alive
  std::string_view whole_;
  std::string_view header_;
  std::string_view text_;
  bool raw_ = false;
  // Rebuilt messages: set at once. Raw messages: made on first use, under
  // the once flags.
  mutable std::once_flag treeOnce_;
  mutable std::once_flag envelopeOnce_;
  mutable std::shared_ptr<const mime::Structure> tree_;  // views into owner_
  mutable std::shared_ptr<const BodyStructure> structure_;
  mutable std::shared_ptr<const Envelope> envelope_;
};

// The Content-* field names: the MIME header of a message's own entity
// (BODY[1.MIME] of a message that is not multipart).
const std::vector<std::string>& mimeHeaderFields();

// FLAGS: "\Seen" when read, else "\Recent"; "\Deleted" when deleted; then
// the stored flags other than \Seen, \Deleted and \Recent, in stored order.
std::vector<std::string> flagsOf(bool read, bool deleted, const std::vector<std::string>& stored);

// ENVELOPE from the stored fields: date (the Date header's text), subject,
// from (the envelope sender), to (each recipient), message identifier (as the
// rebuilt header gives it); the other members empty.
std::shared_ptr<const Envelope> envelopeOf(const store::Email& email);

// ENVELOPE of a message kept whole, from its header block alone (as
// MessageContent::envelope() gives it).
std::shared_ptr<const Envelope> envelopeOfHeader(std::string_view header);

// An envelope address from a stored address text: name = the whole text,
// mailbox = up to the first "@" (all of it when none), host = after it up to
// the next "@" (empty when there is no "@").
Address addressOf(std::string_view text);

// INTERNALDATE: the stored Date in its own offset.
DateTime internalDateOf(const store::Email& email);

// The Message-ID the rebuilt header carries: the stored one, else
// "<ID@postwick.local>".
std::string messageIdOf(const store::Email& email);

}  // namespace pw::imap
