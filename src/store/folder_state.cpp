/*
 * Reads and writes a user's folder-state text file. The file starts with a header line, followed
 * by "next-uidvalidity N", "uidvalidity N name" and "subscribed name" lines. Decoding fails only
 * on a missing or different header. Malformed or excess lines are skipped, so a damaged line loses
 * one entry, not the whole state. takeUidValidity hands out increasing values, and decoding raises
 * the next value past every stored one. Writes go through fs::writeFileAtomic.
 */
#include "store/folder_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/fs.h"
#include "store/folder_names.h"

namespace pw::store {

namespace {

constexpr std::string_view kHeader = "postwick-folders 1";
constexpr std::string_view kNext = "next-uidvalidity ";
constexpr std::string_view kValidity = "uidvalidity ";
constexpr std::string_view kSubscribed = "subscribed ";

std::optional<uint32_t> parseNumber(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // This refuses an empty number, trailing text, a leading zero ("07") and any value beyond
  // uint32_t.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || (s.size() > 1 && s[0] == '0')) {
    return std::nullopt;
  }
  return v;
}

// Subscriptions may name INBOX (spelled exactly that way), which folderNameProblem refuses as a
// folder.
bool isMailboxName(std::string_view name) { return name == kInboxName || !folderNameProblem(name); }

}  // namespace

uint32_t FolderState::takeUidValidity(uint32_t now) {
  // The largest of the next value, `now` and 1 is taken. For example, next 5 with now 3 gives 5
  // and leaves next at 6. At UINT32_MAX, next stays there instead of wrapping to 0.
  uint32_t v = std::max({nextUidValidity, now, uint32_t{1}});
  nextUidValidity = v == UINT32_MAX ? v : v + 1;
  return v;
}

std::string encodeFolderState(const FolderState& state) {
  std::string out;
  fmt::format_to(std::back_inserter(out), "{}\n{}{}\n", kHeader, kNext, state.nextUidValidity);
  for (const auto& [name, v] : state.uidValidity)
    fmt::format_to(std::back_inserter(out), "{}{} {}\n", kValidity, v, name);
  for (const auto& name : state.subscribed) fmt::format_to(std::back_inserter(out), "{}{}\n", kSubscribed, name);
  return out;
}

std::optional<FolderState> decodeFolderState(std::string_view text) {
  FolderState state;
  bool first = true;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A last line without "\n" is still read.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (first) {
      if (line != kHeader) return std::nullopt;
      first = false;
      continue;
    }
    if (line.starts_with(kNext)) {
      // When several of these lines appear, the largest value wins.
      if (auto v = parseNumber(line.substr(kNext.size()))) state.nextUidValidity = std::max(state.nextUidValidity, *v);
    } else if (line.starts_with(kValidity)) {
      const std::string_view rest = line.substr(kValidity.size());
      const std::size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) continue;
      auto v = parseNumber(rest.substr(0, sp));
      const std::string_view name = rest.substr(sp + 1);
      // A line is dropped if its value is zero or unparsable, its name is not a valid folder name,
      // or the cap is reached. A repeated name takes its later value.
      if (!v || *v == 0 || folderNameProblem(name) || state.uidValidity.size() >= kMaxFoldersPerUser) continue;
      state.uidValidity[std::string(name)] = *v;
    } else if (line.starts_with(kSubscribed)) {
      const std::string_view name = line.substr(kSubscribed.size());
      if (isMailboxName(name) && state.subscribed.size() < kMaxFoldersPerUser) state.subscribed.emplace(name);
    }
  }
  // Empty text has no header and is treated as invalid.
  if (first) return std::nullopt;
  // No value handed out may come again.
  for (const auto& [name, v] : state.uidValidity) {
    // For example, next 5 with a stored folder value of 9 becomes 10.
    if (v >= state.nextUidValidity) state.nextUidValidity = v == UINT32_MAX ? v : v + 1;
  }
  return state;
}

Result<std::optional<FolderState>> readFolderState(const std::string& folderDir) {
  const std::string path = fmt::format("{}/{}", folderDir, kFolderStateName);
  // A missing file is not an error: it gives an empty optional, while an unreadable or invalid
  // file fails.
  if (!fs::fileExists(path)) return std::optional<FolderState>();
  auto bytes = fs::readFile(path, kMaxFolderStateBytes);
  if (!bytes) return fail(std::move(bytes).error());
  auto state = decodeFolderState(*bytes);
  if (!state) return failf("邮箱文件夹状态文件无效: {}", path);
  return std::optional<FolderState>(std::move(*state));
}

Status writeFolderState(const std::string& folderDir, const FolderState& state) {
  return fs::writeFileAtomic(fmt::format("{}/{}", folderDir, kFolderStateName), encodeFolderState(state));
}

}  // namespace pw::store
