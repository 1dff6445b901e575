// The envelope of a message kept whole (IMAP ENVELOPE, RFC 3501 7.4.2): its
// header fields as sent, address lists split into addresses.
//
// Values are the raw field values (unfolded, trimmed); encoded words stay as
// sent, which is what clients expect. Absent fields are nullopt (NIL); Sender
// and Reply-To default to From. Address lists follow RFC 5322: display names
// (atoms and quoted strings, joined by single spaces), angle addresses with an
// optional source route, bare addr-specs, and groups, given as a start marker
// (name set only as the group's name in `mailbox`) and an end marker (all
// members unset). Comments are skipped. A malformed list yields the addresses
// that could be read.
//
// Trusts nothing in the header; work is linear in the field's size. Pure and
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mime/header.h"

namespace pw::mime {

struct EnvelopeAddress {
  std::optional<std::string> name;     // display name
  std::optional<std::string> adl;      // source route ("@a,@b")
  std::optional<std::string> mailbox;  // local part; the group name of a group start
  std::optional<std::string> host;     // domain; nullopt for group markers
};

struct EnvelopeFields {
  std::optional<std::string> date, subject;
  std::vector<EnvelopeAddress> from, sender, replyTo, to, cc, bcc;
  std::optional<std::string> inReplyTo, messageId;
};

// At most this many addresses are read from one field.
inline constexpr std::size_t kMaxEnvelopeAddresses = 1000;

// From the header block of a message.
EnvelopeFields envelopeFields(const Header& header);
std::vector<EnvelopeAddress> parseAddressList(std::string_view value);

}  // namespace pw::mime
