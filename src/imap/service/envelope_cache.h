// Envelopes of raw messages, parsed once per version of their file.
//
// A client's sync asks for the envelope of every message each time it
// connects; without a cache each ask opens the message's raw file and parses
// its header block again. Entries are keyed by the raw file's path and kept
// with the file's version (fs::FileVersion): a file replaced or written in
// place no longer matches and is parsed afresh. The cache is bounded by a
// number of entries and by the bytes they hold (an envelope is mostly a few
// hundred bytes, but a header may make one much larger); when either is
// reached it starts over. An envelope larger than the whole byte bound is
// not kept.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/fs.h"
#include "imap/engine/message_data.h"

namespace pw::imap {

class EnvelopeCache {
 public:
  EnvelopeCache(std::size_t capacity, std::size_t maxBytes) : capacity_(capacity), maxBytes_(maxBytes) {}

  // The envelope kept for this version of the file at `path`, or null.
  std::shared_ptr<const Envelope> find(const std::string& path, const fs::FileVersion& version) const;
  void put(const std::string& path, const fs::FileVersion& version, std::shared_ptr<const Envelope> envelope);
  std::size_t size() const;
  // The bytes the entries hold, as counted against the bound.
  std::size_t bytes() const;

 private:
  struct Entry {
    fs::FileVersion version;
    std::shared_ptr<const Envelope> envelope;
    std::size_t bytes = 0;
  };
  const std::size_t capacity_;
  const std::size_t maxBytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
};

// The process's cache: 20,000 envelopes, 16 MiB.
EnvelopeCache& envelopeCache();

}  // namespace pw::imap
