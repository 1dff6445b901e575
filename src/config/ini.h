// The INI dialect of config.ini.
//
// Trusts nothing in the file. Bounds: a file of at most kMaxIniFileSize bytes,
// UTF-8 text without NUL bytes; a value after reference expansion of at most
// kMaxIniValueSize bytes and kMaxReferenceRounds rounds.
//
// Dialect:
//   - UTF-8; a leading byte-order mark is skipped; lines end in LF or CRLF.
//   - `[name]` starts (or continues) a section; `key = value` or `key: value`
//     sets a key (the last of repeated keys wins); lines starting with `#` or
//     `;` and blank lines are ignored. Keys before the first header belong to
//     the unnamed section "". Names are case-sensitive and trimmed.
//   - A value loses everything from its first `#` or `;` (inline comment), is
//     trimmed, then loses one pair of enclosing single or double quotes. A
//     value ending in `\` continues on the next line (the backslash goes, the
//     next line is trimmed and appended).
//   - A value starting with a back-quote or with `"""` runs verbatim, across
//     lines if need be, up to the matching closing mark; text after the mark
//     is ignored. This is how a value holds `#` or `;`.
//   - Faults (the whole file is refused, the error names the line): a line
//     that is neither a header, a key line, a comment nor blank; a header
//     without `]`, with an empty name or with text after `]`; a key line
//     with an empty key; a quoted value that never closes; NUL bytes or bytes
//     that are not UTF-8.
//   - Lookup (find/value): a key missing from section `a.b.c` is looked up in
//     `a.b`, then `a`; `%(name)s` in a value is replaced by the value of key
//     `name` of the same section (same lookup) or else of section "", for up
//     to 99 rounds so references may nest.
//
// An IniFile is immutable after parsing; concurrent reads are safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pw::config {

inline constexpr std::size_t kMaxIniFileSize = 1024 * 1024;
inline constexpr std::size_t kMaxIniValueSize = 1024 * 1024;
inline constexpr int kMaxReferenceRounds = 99;

class IniFile {
 public:
  // Parses the text of a whole file. Errors read "第<n>行: 格式错误，<what
  // is wrong>" (or 编码错误). Every error text of this file carries "错误", so
  // the log filter shows it without -verbose.
  static Result<IniFile> parse(std::string_view text);
  // Reads and parses the regular file at `path`. Refuses files larger than
  // kMaxIniFileSize and files that are not UTF-8 text.
  static Result<IniFile> load(const std::string& path);

  // True when a header `[name]` (exactly this name) appeared in the file.
  bool hasSection(std::string_view name) const;
  // The value of `key` as seen from `section` (inheritance and references
  // applied); nullopt when the key is found nowhere.
  std::optional<std::string> find(std::string_view section, std::string_view key) const;
  // As find, with "" when the key is found nowhere.
  std::string value(std::string_view section, std::string_view key) const;

 private:
  using Keys = std::map<std::string, std::string, std::less<>>;
  // The stored value of `key` in `section` or its dotted parents; no references.
  const std::string* raw(std::string_view section, std::string_view key) const;
  const std::string* rawIn(std::string_view section, std::string_view key) const;
  std::string expand(std::string_view section, const std::string* self) const;

  std::map<std::string, Keys, std::less<>> sections_;
};

// Integer of the dialect: optional sign; decimal, or base prefix 0x, 0o, 0b,
// or a bare leading 0 (octal); `_` between digits; nothing else. 64-bit.
// Errors: `整数 "<text>" 错误: 语法无效`, `整数 "<text>" 错误: 超出范围`.
Result<int64_t> parseInt(std::string_view text);
// Boolean of the dialect: 1 t T true TRUE True YES yes Yes y ON on On, and
// 0 f F false FALSE False NO no No n OFF off Off. Error: `布尔值 "<text>" 错误: 无效`.
Result<bool> parseBool(std::string_view text);

}  // namespace pw::config
