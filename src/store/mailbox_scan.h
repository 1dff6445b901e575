// Finding the records of a mailbox file while its bytes stream in.
//
// The scanner is fed the file in pieces of any size, split anywhere. It
// follows the structure around the records (the root object, its members,
// the "emails" array and the bounds of its elements) and hands each element
// over whole for decoding, except for the text of the element's "body"
// member: that string literal is checked and measured as it streams past and
// stays where it lies in the file; the element is handed over with "" in its
// place and with the literal's position. So a message's body never has to be
// in memory to load the file, and the memory a load needs is that of the
// largest record without its body.
//
// What the scanner checks itself: the root is an object (anything else is
// handed over whole, for the decoder's type error), members are
// "name": value separated by commas, elements are separated by commas,
// nothing but white space follows the root; a body literal holds no raw
// control character, only valid escapes and no lone surrogate. Everything
// inside an element and inside other members' values is left to the
// decoder, which checks it whole. Member names match as the decoder matches
// them: in any letter case, escapes decoded.
//
// Bounded: an element without its body, and any other member's value, are
// at most kMaxScanPieceBytes; member names are compared on their first
// kMaxScanNameBytes bytes (no longer name can be one we look for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::store {

inline constexpr std::size_t kMaxScanPieceBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxScanNameBytes = 64;

// Where a body literal lies in the scanned input.
struct BodySpan {
  uint64_t offset = 0;  // of the opening quote, counted from the start of the input
  uint64_t length = 0;  // of the literal, both quotes included
  // The decoded text's length in bytes; unknown (nullopt) when the literal
  // holds bytes that are not UTF-8, which decoding replaces.
  std::optional<uint64_t> textBytes;
  // The literal is exactly what the encoder writes for its text (see
  // appendJsonString), so it may be copied as it is.
  bool canonical = false;
};

class MailboxScanner {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    // The root is not an object: its whole JSON.
    virtual Status root(std::string_view json) = 0;
    // An "emails" member begins; `array` is false when its value is not an
    // array (then `json` is the whole value). A repeated member replaces
    // what an earlier one gave.
    virtual Status emails(bool array, std::string_view json) = 0;
    // One element of the "emails" array. With `body`, the value of its last
    // "body" member was a string, which `json` holds as "".
    virtual Status element(std::string_view json, const std::optional<BodySpan>& body) = 0;
    // The value of another member of the root; `name` as decoded (or its
    // raw first kMaxScanNameBytes bytes when longer).
    virtual Status member(std::string_view name, std::string_view json) = 0;
  };

  // With `keepBodies`, bodies are handed over inside their elements like
  // every other member.
  MailboxScanner(Sink& sink, bool keepBodies);

  // The next bytes of the input. An error is final: feed no more.
  Status feed(std::string_view bytes);
  // The end of the input: fails unless the root is complete.
  Status finish();

 private:
  enum class State : uint8_t {
    kRoot,          // before the root
    kRootValue,     // inside a root that is not an object
    kFirstKey,      // after "{": a name or "}"
    kKey,           // after ",": a name
    kName,          // inside a member name
    kColon,         // after a name
    kValue,         // after ":"
    kMemberValue,   // inside a value handed over whole
    kFirstElement,  // after "[": an element or "]"
    kElement,       // after ",": an element
    kInElement,     // inside an element
    kAfterElement,  // after an element: "," or "]"
    kAfterValue,    // after a member's value: "," or "}"
    kDone,          // after the root
  };
  enum class Target : uint8_t { kRoot, kEmails, kMember, kElement };
  enum class BodyStep : uint8_t { kPlain, kEscape, kHex, kLowBackslash, kLowU, kLowHex };

  // Starts collecting a value whose first byte is `c` into buf_.
  void startValue(char c, Target target);
  // Collects the value in progress from `p`; returns where it stopped
  // (at `end`, or just past a complete value with done_ set).
  Result<const char*> collect(const char* p, const char* end);
  // Scans body literal bytes from `p` (after its opening quote).
  Result<const char*> scanBody(const char* p, const char* end);
  // Checks body bytes [from, to) for UTF-8, carrying a sequence cut at `to`
  // into the next piece unless `last`.
  void checkUtf8(const char* from, const char* to, bool last);
  // Appends name bytes (bounded) and notes an escape.
  void nameBytes(std::string& name, bool& escaped, std::string_view bytes);
  Status valueDone();
  Status fail(std::string_view what, const char* at) const;
  Status tooLarge() const;
  uint64_t offsetOf(const char* p) const { return base_ + static_cast<uint64_t>(p - chunk_); }

  Sink& sink_;
  bool keepBodies_;
  State state_ = State::kRoot;
  // The input's offset of the current chunk's first byte.
  uint64_t base_ = 0;
  const char* chunk_ = nullptr;

  // A root member's name, and whether it is "emails".
  std::string name_;
  bool nameEscaped_ = false;
  bool nameEscape_ = false;  // the last name byte was a backslash
  bool valueIsEmails_ = false;

  // The value being collected.
  std::string buf_;
  Target target_ = Target::kRoot;
  bool done_ = false;
  bool scalar_ = false;  // a number or literal: ends at a delimiter
  int depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
  // Inside an element object: its own members' names and the body.
  bool elementObject_ = false;
  bool expectName_ = false;  // at depth 1, the next string is a name
  bool inName_ = false;      // the string in progress is a depth-1 name
  std::string elementName_;  // the last depth-1 name
  bool elementNameEscaped_ = false;
  bool afterBodyName_ = false;  // the value being awaited is the body's
  bool inBody_ = false;
  BodyStep bodyStep_ = BodyStep::kPlain;
  int hexDigits_ = 0;
  uint32_t hexValue_ = 0;
  BodySpan span_;
  uint64_t saved_ = 0;     // escape bytes the decoded text saves
  bool utf8Bad_ = false;   // a byte that is not UTF-8 was seen
  bool foreign_ = false;   // the literal is not as the encoder writes it
  std::string utf8Carry_;  // an incomplete UTF-8 sequence from the previous chunk
  std::string e2Tail_;     // the start of a possible U+2028/U+2029 cut at a chunk's end
  std::optional<BodySpan> body_;
};

}  // namespace pw::store
