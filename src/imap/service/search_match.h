// The SEARCH criteria of RFC 3501 applied to one stored message.
//
// What each key looks at:
//   flags          \Seen is the Read mark, \Deleted the Deleted mark; \Recent
//                  is "not read", as FETCH FLAGS reports it (so NEW = RECENT =
//                  UNSEEN, OLD = SEEN); \Answered, \Flagged, \Draft and
//                  keywords are entries of the stored flag list (any letter case)
//   FROM, TO, SUBJECT   the stored sender, recipients (joined by ", " as the
//                  header shows them) and subject; CC and BCC match nothing
//                  (no such fields are stored)
//   BODY, TEXT, HEADER  the body, the whole message and the header fields of
//                  the message FETCH serves (the raw message when it has a
//                  raw file, as sent: transfer encodings are not undone)
//   BEFORE/ON/SINCE, SENT*  the calendar day of the stored Date, in its own zone
//   LARGER/SMALLER the size that RFC822.SIZE reports
//   UID, sequence sets  the message's numbers; `*` is the largest one in use
// Strings match as substrings, ASCII letters without regard to case (other
// characters exactly); an empty string matches everything.
//
// Pure; thread-compatible (a Candidate caches its message text).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imap/protocol/command.h"
#include "imap/service/message_content.h"
#include "store/email.h"

namespace pw::imap {

// One message as a search sees it: its record (content) and the marks copied
// under the mailbox's lock.
class Candidate {
 public:
  Candidate(const store::Email& record, uint32_t uidValue, uint32_t seqValue, bool isRead, bool isDeleted,
            const std::vector<std::string>& storedFlags)
      : email(record), uid(uidValue), seq(seqValue), read(isRead), deleted(isDeleted), flags(storedFlags) {}

  const store::Email& email;
  const uint32_t uid;
  const uint32_t seq;  // 0: no sequence number (deleted-marked)
  const bool read;
  const bool deleted;
  const std::vector<std::string>& flags;

  // The message as FETCH serves it, made on first use.
  const MessageContent& content() const;
  // Its RFC822.SIZE (of a raw message: its file's size, without reading it).
  uint64_t size() const;

 private:
  mutable std::shared_ptr<const MessageContent> content_;
};

// The values of `*`: the largest UID and the largest sequence number in use.
struct SearchBounds {
  uint32_t maxUid = 0;
  uint32_t maxSeq = 0;
};

bool matches(const SearchKey& key, const Candidate& message, const SearchBounds& bounds);

// `key` with every UID and sequence set in normal form against `bounds`
// (SeqSet::resolved), so that matching a set is a binary search however
// the client wrote it. matches() gives the same answers for both.
SearchKey withResolvedSets(SearchKey key, const SearchBounds& bounds);

// ASCII case-insensitive substring search; true for an empty needle.
bool containsNoCase(std::string_view haystack, std::string_view needle);
// True when a field named `field` (any letter case) in the header block
// `header` has `text` in its value (continuation lines included); with an
// empty `text`, when such a field exists.
bool headerFieldContains(std::string_view header, std::string_view field, std::string_view text);

}  // namespace pw::imap
