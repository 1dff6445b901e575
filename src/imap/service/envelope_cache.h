// Envelopes of raw messages, parsed once per version of their file.
//
// A client's sync asks for the envelope of every message each time it
// connects; without a cache each ask opens the message's raw file and parses
// its header block again. Entries are keyed by the raw file's path and kept
// with the file's version (fs::FileVersion): a file replaced or written in
// place no longer matches and is parsed afresh. The cache is bounded by a
// number of entries (an envelope is a few hundred bytes); when it is full it
// starts over.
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
  explicit EnvelopeCache(std::size_t capacity) : capacity_(capacity) {}

  // The envelope kept for this version of the file at `path`, or null.
  std::shared_ptr<const Envelope> find(const std::string& path, const fs::FileVersion& version) const;
  void put(const std::string& path, const fs::FileVersion& version, std::shared_ptr<const Envelope> envelope);
  std::size_t size() const;

 private:
  struct Entry {
    fs::FileVersion version;
    std::shared_ptr<const Envelope> envelope;
  };
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process's cache: 20,000 envelopes.
EnvelopeCache& envelopeCache();

}  // namespace pw::imap
