// What a backend supplies for one message of a FETCH: the record handed to
// the engine's writer, and the values of its items (flags, envelope, body
// structure, internal date, sizes, section contents).
//
// Ownership: a record is moved to the engine at hand-over and never touched
// by the backend again; the writer formats it on another thread. Contents are
// shared, immutable buffers (Bytes), so a body is never copied on its way to
// the socket and a backend may hand out views into one buffer it keeps (for
// example the raw message, with sections as slices of it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "imap/protocol/date_time.h"

namespace pw::imap {

// An immutable byte buffer shared by reference: a view plus what keeps it alive.
class Bytes {
 public:
  Bytes() = default;
  // Takes the string.
  static Bytes from(std::string s) {
    auto owner = std::make_shared<const std::string>(std::move(s));
    return Bytes(owner, *owner);
  }
  // Shares a whole buffer.
  static Bytes share(std::shared_ptr<const std::string> s) {
    std::string_view v = s ? std::string_view(*s) : std::string_view();
    return Bytes(std::move(s), v);
  }
  // Shares part of a buffer; `view` must lie inside what `owner` keeps alive.
  Bytes(std::shared_ptr<const void> owner, std::string_view view) : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  std::size_t size() const { return view_.size(); }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

// An address of an envelope: NIL where a member is absent. A group is
// written as RFC 3501 says: (NIL NIL "group" NIL) ... (NIL NIL NIL NIL).
struct Address {
  std::optional<std::string> name;     // display name, decoded or as sent
  std::optional<std::string> adl;      // source route
  std::optional<std::string> mailbox;  // local part
  std::optional<std::string> host;     // domain
};

struct Envelope {
  std::optional<std::string> date;  // the Date field as written
  std::optional<std::string> subject;
  std::vector<Address> from, sender, replyTo, to, cc, bcc;  // empty: NIL
  std::optional<std::string> inReplyTo;
  std::optional<std::string> messageId;
};

struct Disposition {
  std::string type;  // "attachment", "inline"
  std::vector<std::pair<std::string, std::string>> params;
};

// One part of a message's MIME structure (BODYSTRUCTURE and BODY).
// A part whose type is "multipart" (any case) with at least one child is
// written as a multipart; "message"/"rfc822" with an envelope and a body as an
// encapsulated message; "text" with its line count; anything else as a basic
// part.
struct BodyStructure {
  std::string type = "text";
  std::string subtype = "plain";
  std::vector<std::pair<std::string, std::string>> params;  // e.g. {"charset", "utf-8"}
  std::optional<std::string> id;
  std::optional<std::string> description;
  std::string encoding = "7bit";
  uint64_t size = 0;                             // octets of the part's body as sent
  uint64_t lines = 0;                            // text/* and message/rfc822
  std::shared_ptr<const Envelope> envelope;      // message/rfc822
  std::shared_ptr<const BodyStructure> message;  // message/rfc822
  std::vector<BodyStructure> parts;              // multipart/*
  // Extension data, written for BODYSTRUCTURE only.
  std::optional<std::string> md5;
  std::optional<Disposition> disposition;
  std::vector<std::string> language;
  std::optional<std::string> location;
};

// The value a backend supplies for one requested item. Which alternative fits
// which item:
//   FLAGS                          Flags
//   ENVELOPE                       std::shared_ptr<const Envelope>
//   BODY, BODYSTRUCTURE            std::shared_ptr<const BodyStructure>
//   INTERNALDATE                   DateTime
//   RFC822.SIZE                    Size
//   RFC822, BODY[...], BODY.PEEK[...], and the sections the engine asks
//   for RFC822.HEADER / RFC822.TEXT  Bytes: the whole section content; the
//                                  engine cuts a partial <origin.count> itself
//   UID                            nothing: the record's uid is written
// std::monostate (no value) lets the engine write a neutral value (NIL for a
// section, an empty list of flags, ...).
struct Flags {
  std::vector<std::string> list;
};
struct Size {
  uint64_t octets = 0;
};
using FetchValue = std::variant<std::monostate, Flags, std::shared_ptr<const Envelope>,
                                std::shared_ptr<const BodyStructure>, DateTime, Size, Bytes>;

// One message of a FETCH, as handed to the engine.
struct MessageRecord {
  uint32_t seq = 0;  // the backend's sequence number (the engine numbers by UID)
  uint32_t uid = 0;
  // values[i] answers items[i] of the request; missing entries count as no value.
  std::vector<FetchValue> values;

  void set(std::size_t i, FetchValue v) {
    if (values.size() <= i) values.resize(i + 1);
    values[i] = std::move(v);
  }
};

}  // namespace pw::imap
