// The process log.
//
// Every line is "2006/01/02 15:04:05 file.cpp:123: message\n": local date and
// time, the base name and line of the LOG statement, the message. A line is
// written with one write() call under a mutex, so lines of concurrent threads
// never interleave. Line breaks inside a message are escaped, so a client's
// text can never forge a log line.
//
// Output: until set up, every line goes to standard error. Without -verbose
// the process installs a LogFilter: only lines containing "错误", "警告",
// "Error" or "Warning" reach standard output. With -verbose every line goes to
// standard error.
//
// Usage: LOG("已加载用户 {}@{}", name, domain);   (fmt syntax, checked at compile time)
// Never log a password or AUTH data.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pw {

// The filter that decides which lines are shown when not verbose.
struct LogFilter {
  bool verbose = false;

  // Returns true when `line` is to be shown: always when verbose, otherwise
  // when it contains one of the four marker words (case-sensitive).
  bool shows(std::string_view line) const;
  // Writes `line` to standard output when shown. Returns the number of bytes
  // accepted: the full length when the line is dropped.
  std::size_t Write(std::string_view line) const;
};

namespace log {

enum class Output {
  Stderr,    // every line to standard error (the start-up default, and -verbose)
  Filtered,  // LogFilter{verbose=false}: marked lines to standard output
};

void setOutput(Output out);
Output output();
// True when every line is written (-verbose, or an observer is set). A line
// that would only quote a user's data (a message's text) need not be made
// when this is false.
bool writesEveryLine();

// Test hook: when set, receives every complete line (filtered or not) in
// addition to the normal output. Set it before threads start logging.
using Observer = std::function<void(std::string_view line)>;
void setObserver(Observer observer);

// Writes one log line. `file` is the statement's __FILE__ (its base name is
// printed). Thread-safe.
void write(const char* file, int line, std::string_view message);

// Formats the whole line (prefix, message, newline) into `out`.
void formatLine(std::string& out, const char* file, int line, std::string_view message);

}  // namespace log
}  // namespace pw

#define LOG(...) ::pw::log::write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))

// A line that the quiet log drops whatever its arguments hold (fixed words,
// numbers, a peer's address), or would show only because a user's own data
// (a subject, a flag, a message's text) holds a marker word: made only when
// every line is written, so the quiet log spends nothing on it.
#define LOG_DETAIL(...)                                 \
  do {                                                  \
    if (::pw::log::writesEveryLine()) LOG(__VA_ARGS__); \
  } while (0)
