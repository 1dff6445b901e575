// Bounds on the work that one message may cause.
//
// A message comes from the network, so every structure in it that costs memory
// or time is bounded here. Both the intake's walk for the body and attachments
// and the full structure that IMAP serves of a message kept whole
// (structure.h) split nested multiparts to kMaxStructureDepth levels and
// kMaxParts parts in all.
#pragma once

#include <cstddef>

namespace pw::mime {

// The header block of a message, or of one part, holds at most this many bytes
// (field lines with their line endings, the empty line not counted).
inline constexpr std::size_t kMaxHeaderBytes = 1'048'576;

// At most this many parts of a multipart message, nested ones included, are
// split; the walk ends with an error at the next one.
inline constexpr std::size_t kMaxParts = 10'000;

// Content-Type and Content-Disposition values are cut after this many
// parameters and this many bytes before they are parsed: parameter parsing
// costs more than linear time, and real values hold a handful of parameters
// (RFC 2231 continuations of a long file name included) in a few KiB.
inline constexpr std::size_t kMaxParameters = 100;
inline constexpr std::size_t kMaxParameterBytes = 16 * 1024;

// How deep the full structure splits multiparts and encapsulated messages.
inline constexpr int kMaxStructureDepth = 20;

// A charset name longer than this is unknown without asking the converter.
inline constexpr std::size_t kMaxCharsetNameBytes = 64;

}  // namespace pw::mime
