// The envelope of a message in the outbound queue and its file format.
//
// One envelope file per queued message, beside the message itself
// ("<id>.eml"): the sender, when it was queued, and per recipient its state,
// the attempts made, the next try and the last reply. The file is text, one
// record per line, every field percent-escaped so that no value can break a
// line or a field:
//
//   postwick-queue 1
//   id 7f3a...
//   created 1766000000
//   from alice@a.local
//   rcpt pending 2 1766000300 bob@b.test 451%204.7.1%20try%20later
//   end
//
// A recipient line is "rcpt <state> <attempts> <next try> <address>
// <last reply>" (times in Unix seconds; an empty field is written "-").
// The closing "end" line tells a whole file from a cut one.
//
// Trusts nothing in a file: parseEnvelope bounds its size, the number of
// recipients and every field, and fails with a text naming the line, never
// crashes. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pw::smtp {

inline constexpr std::size_t kMaxEnvelopeFile = 1 << 20;
inline constexpr std::size_t kMaxQueuedRecipients = 1000;
inline constexpr std::size_t kMaxEnvelopeField = 4096;  // bytes of one field, unescaped
// A reply kept for a recipient is cut to this many bytes (keptReply).
inline constexpr std::size_t kMaxKeptReply = 512;

enum class RecipientState {
  Pending,    // to be tried at nextTry
  Delivered,  // accepted by an exchanger: done
  Failed,     // refused for good: a bounce is due at nextTry
  Expired,    // still deferred when the queue lifetime ended: a bounce is due
  Bounced,    // failed or expired, and the sender has its bounce: done
};

const char* stateName(RecipientState s);

struct QueuedRecipient {
  std::string address;
  RecipientState state = RecipientState::Pending;
  int attempts = 0;       // delivery attempts made
  int64_t nextTry = 0;    // Unix seconds: when it is due (Pending, Failed, Expired)
  std::string lastReply;  // the last remote reply or local error, "" before the first attempt

  bool done() const { return state == RecipientState::Delivered || state == RecipientState::Bounced; }
  bool operator==(const QueuedRecipient&) const = default;
};

struct QueueEnvelope {
  std::string id;       // letters and digits only: it names the files
  std::string from;     // the envelope sender
  int64_t created = 0;  // Unix seconds: when it was queued
  std::vector<QueuedRecipient> rcpts;

  bool done() const;  // every recipient is done
  bool operator==(const QueueEnvelope&) const = default;
};

// `reply` cut to kMaxKeptReply bytes at a UTF-8 character boundary.
std::string keptReply(std::string_view reply);

// True when `id` can name queue files: 1 to 64 ASCII letters and digits.
bool isQueueId(std::string_view id);

// The file text of `env`; parseEnvelope gives back exactly `env` as long as
// its fields keep to the bounds above.
std::string encodeEnvelope(const QueueEnvelope& env);

// Reads an envelope file. Errors: "envelope: <what> (line N)".
Result<QueueEnvelope> parseEnvelope(std::string_view text);

}  // namespace pw::smtp
