// Fuzz target for the change journal reader. Properties: the whole records
// read lie inside the input and end where validBytes says; re-encoding them
// gives exactly those bytes; a clean end means every byte was read; and
// every record's content decodes or fails with an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = pw::store::parseJournal(input);
  if (parsed.validBytes > input.size()) std::abort();
  if (parsed.end == pw::store::ParsedJournal::End::Clean && parsed.validBytes != input.size()) std::abort();
  std::string again;
  for (const auto& r : parsed.records) {
    if (r.payload.data() < input.data() || r.payload.data() + r.payload.size() > input.data() + input.size()) {
      std::abort();
    }
    again += pw::store::encodeJournalRecord(r.kind, r.payload);
    (void)pw::store::decodeJournalRecord(r);
  }
  if (again != input.substr(0, parsed.validBytes)) std::abort();
  return 0;
}
