// Fuzz target for the codecs of folder names: modified UTF-7 on the wire,
// the file names of folders, and the folder state file. Properties: what
// decodes encodes to a form that decodes to the same; a valid UTF-8 name
// survives the wire both ways; a valid folder name and its stem give each
// other back; a state file read, written and read again is the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "imap/protocol/mailbox_name.h"
#include "store/folder_names.h"
#include "store/folder_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto name = pw::imap::decodeMailboxName(input)) {
    auto again = pw::imap::decodeMailboxName(pw::imap::encodeMailboxName(*name));
    if (!again || *again != *name) std::abort();
  }
  if (pw::isValidUtf8(input)) {
    auto back = pw::imap::decodeMailboxName(pw::imap::encodeMailboxName(input));
    if (!back || *back != input) std::abort();
  }
  if (!pw::store::folderNameProblem(input)) {
    const std::string stem = pw::store::folderStem(input);
    if (stem.find('/') != std::string::npos || stem.starts_with('.')) std::abort();
    if (pw::store::folderNameOfStem(stem) != std::optional<std::string>(input)) std::abort();
  }
  if (auto name = pw::store::folderNameOfStem(input)) {
    if (pw::store::folderStem(*name) != input) std::abort();
  }
  if (auto state = pw::store::decodeFolderState(input)) {
    if (pw::store::decodeFolderState(pw::store::encodeFolderState(*state)) != state) std::abort();
  }
  return 0;
}
