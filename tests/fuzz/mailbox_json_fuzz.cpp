// Fuzz target for the mailbox file decoder. Property: whatever decodes encodes
// to a file that decodes again and encodes to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/mailbox_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto first = pw::store::decodeMailbox(input);
  if (!first) return 0;
  std::string encoded = pw::store::encodeMailbox(first->emails, first->emailsAbsent, first->nextUID);
  auto second = pw::store::decodeMailbox(encoded);
  if (!second) std::abort();
  std::string again = pw::store::encodeMailbox(second->emails, second->emailsAbsent, second->nextUID);
  if (again != encoded) std::abort();
  return 0;
}
