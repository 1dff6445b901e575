// Fuzz target: IMAP header sections of an arbitrary message text. The first
// line of the input names the fields to select (separated by spaces).
// Property: the fields selected and the fields excluded by one list make up
// all fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mime/sections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  std::string_view list = nl == std::string_view::npos ? in : in.substr(0, nl);
  const std::string_view message = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  std::vector<std::string> names;
  while (!list.empty()) {
    const std::size_t sp = list.find(' ');
    names.emplace_back(list.substr(0, sp));
    list = sp == std::string_view::npos ? std::string_view() : list.substr(sp + 1);
  }

  const std::string picked = pw::mime::selectHeaderFields(message, names, false);
  const std::string rest = pw::mime::selectHeaderFields(message, names, true);
  const std::string all = pw::mime::selectHeaderFields(message, {}, true);
  if (picked.size() + rest.size() != all.size() + 2) std::abort();
  if (picked.size() < 2 || picked.compare(picked.size() - 2, 2, "\r\n") != 0) std::abort();
  const std::string_view header = pw::mime::headerSection(message);
  const std::string_view text = pw::mime::textSection(message);
  if (header.size() + text.size() != message.size()) std::abort();
  return 0;
}
