/*
 * Checks folder names and converts them to and from the file-name stems that name their mailbox
 * files. folderNameProblem is the single validity test: checkFolderName wraps it as an error, and
 * folderNameOfStem calls it again. folderNameOfStem reverses folderStem's escapes, then accepts
 * only a stem that folderStem gives back unchanged, so each valid name has exactly one stem.
 */
#include "store/folder_names.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace pw::store {

std::optional<std::string> folderNameProblem(std::string_view name) {
  if (name.empty()) return "empty";
  if (!isValidUtf8(name)) return "not UTF-8";
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return "control character";
  }
  // The first level (the text before the first "/", or the whole name) is compared without letter
  // case, so "Inbox" and "inbox/x" are both refused.
  if (equalFold(name.substr(0, name.find(kFolderDelimiter)), kInboxName)) return "INBOX or below it";
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find(kFolderDelimiter, start);
    // A count of npos takes the rest of the name. For "a//b" the second level starts at 2 and is
    // empty, and a trailing "/" leaves an empty last level.
    const std::string_view level = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (level.empty()) return "empty level";
    if (level == "." || level == "..") return "level . or ..";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // "<stem>.json", the older name of a mailbox file, must never be another
  // folder's "<stem>.mailbox.json".
  if (name.ends_with(".mailbox")) return "ends with .mailbox";
  // The length is measured after escaping, because each "%" or "/" grows from one byte to three.
  if (folderStem(name).size() > kMaxFolderStemBytes) return "too long";
  return std::nullopt;
}

Status checkFolderName(std::string_view name) {
  if (auto problem = folderNameProblem(name)) return failf("邮箱名无效: {} ({})", name, *problem);
  return {};
}

std::string folderStem(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      out += "%25";
    } else if (c == kFolderDelimiter) {
      out += "%2F";
    } else if (c == '.' && i == 0) {
      out += "%2E";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> folderNameOfStem(std::string_view stem) {
  std::string name;
  name.reserve(stem.size());
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] != '%') {
      name.push_back(stem[i]);
      continue;
    }
    // Near the end this may be shorter than three bytes ("%2"), so it matches no escape and the
    // stem is refused.
    const std::string_view esc = stem.substr(i, 3);
    if (esc == "%25") {
      name.push_back('%');
    } else if (esc == "%2F") {
      name.push_back(kFolderDelimiter);
    } else if (esc == "%2E" && i == 0) {
      name.push_back('.');
    } else {
      return std::nullopt;
    }
    i += 2;
  }
  // Only the one stem of each valid name is accepted back.
  if (folderNameProblem(name) || folderStem(name) != stem) return std::nullopt;
  return name;
}

bool isBelow(std::string_view name, std::string_view parent) {
  // "ab" is not below "a" because the byte after the parent must be "/". "a/" is not below "a"
  // either, because at least one byte must follow the delimiter.
  return name.size() > parent.size() + 1 && name.substr(0, parent.size()) == parent &&
         name[parent.size()] == kFolderDelimiter;
}

std::string_view specialUseOf(std::string_view name) {
  for (const StandardFolder& f : kStandardFolders) {
    if (f.name == name) return f.attribute;
  }
  return {};
}

}  // namespace pw::store
