// The configuration reader on arbitrary bytes: parse, then look keys up
// (inheritance and reference expansion included); integers round-trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/ini.h"

// Integers must round-trip: any value parseInt accepts is printed in decimal and parsed again, and
// a different result or a failure traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto n = pw::config::parseInt(text)) {
    auto again = pw::config::parseInt(fmt::format("{}", *n));
    if (!again || *again != *n) __builtin_trap();
  }
  volatile bool sink = pw::config::parseBool(text).has_value();

  // The lookups run only when the whole text parsed. The section and key names are fixed probes,
  // the empty section name among them, so hits depend on what the input declares.
  auto file = pw::config::IniFile::parse(text);
  if (!file) return 0;
  static const char* const kSections[] = {"", "s", "server", "a.b.c", "localhost.test"};
  static const char* const kKeys[] = {"k", "a", "users", "smtp_port", "admin_password"};
  std::size_t total = 0;
  for (const char* section : kSections) {
    sink = file->hasSection(section);
    for (const char* key : kKeys) {
      const std::string v = file->value(section, key);
      // A value built by expansion is still bounded by one value's limit plus the whole file's
      // limit.
      if (v.size() > pw::config::kMaxIniValueSize + pw::config::kMaxIniFileSize) __builtin_trap();
      total += v.size();
    }
  }
  (void)sink;
  // Returning 1 only when the sum is SIZE_MAX keeps the optimiser from dropping the lookups.
  return total == SIZE_MAX ? 1 : 0;
}
