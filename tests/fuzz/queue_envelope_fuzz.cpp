// Fuzz target for the outbound queue's envelope file reader. Properties: any
// input parses or fails with an error, never a crash; a parsed envelope
// keeps to the reader's bounds; writing it and reading that again gives the
// same envelope and the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "smtp/client/queue_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto env = pw::smtp::parseEnvelope(input);
  if (!env) return 0;
  if (!pw::smtp::isQueueId(env->id) || env->rcpts.empty() || env->rcpts.size() > pw::smtp::kMaxQueuedRecipients) {
    std::abort();
  }
  const std::string text = pw::smtp::encodeEnvelope(*env);
  auto again = pw::smtp::parseEnvelope(text);
  if (!again || !(*again == *env)) std::abort();
  if (pw::smtp::encodeEnvelope(*again) != text) std::abort();
  return 0;
}
