/*
 * Turns the configuration's duration text into seconds. parseDuration reads one number followed by
 * one unit letter, and parseDurationList runs parseDuration on each comma-separated piece,
 * stopping at the first piece that fails.
 */
#include "config/duration.h"

#include <string>

#include "base/text.h"

namespace pw::config {

namespace {

// Seconds per unit letter, 0 for anything else.
int64_t unitSeconds(char unit) {
  switch (unit) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    default: return 0;
  }
}

}  // namespace

Result<std::chrono::seconds> parseDuration(std::string_view raw) {
  const std::string_view text = trimSpace(raw);
  auto bad = [&](std::string_view why) { return failf("时长 \"{}\" 无效: {}", text, why); };
  if (text.empty()) return bad("为空");
  std::size_t digits = 0;
  int64_t number = 0;
  const int64_t maxNumber = kMaxDuration.count();
  // The bound is checked after every digit, so number never exceeds kMaxDuration in seconds
  // (315,360,000) and number * 10 stays far from int64 overflow.
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    number = number * 10 + (text[digits] - '0');
    if (number > maxNumber) return bad("数值过大");
    ++digits;
  }
  if (digits == 0) return bad("必须以数字开头");
  // Exactly one character must follow the digits: "15m" passes, while "15", "15 m" and "15min"
  // fail.
  if (digits + 1 != text.size()) return bad("必须是一个数字加一个单位 (s、m、h 或 d)");
  const int64_t unit = unitSeconds(text[digits]);
  if (unit == 0) return bad("单位必须是 s、m、h 或 d");
  if (number == 0) return bad("不能为零");
  // Dividing before multiplying avoids overflow. For "5d", 5 ≤ 315360000 / 86400 = 3650, so the
  // result is 432000 seconds.
  if (number > maxNumber / unit) return bad("数值过大");
  return std::chrono::seconds(number * unit);
}

Result<std::vector<std::chrono::seconds>> parseDurationList(std::string_view text) {
  std::vector<std::chrono::seconds> out;
  // Each piece is trimmed and validated by parseDuration, and its error is passed on unchanged.
  for (std::string_view piece : split(text, ',')) {
    auto d = parseDuration(piece);
    if (!d) return fail(std::move(d).error());
    out.push_back(*d);
  }
  return out;
}

}  // namespace pw::config
