// Single-dash command-line options: -name=value, -name value, booleans alone
// or as -name=false; a double dash works like a single one; "--" alone ends
// the options. Parsing stops at the first argument that is not an option.
//
// The parser only parses: the caller prints errors and usage and chooses the
// exit status. Not thread-safe; used once on the start-up thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pw::app {

class Options {
 public:
  explicit Options(std::string program) : program_(std::move(program)) {}

  // Each option writes its value to `target`; the value `target` holds when
  // the option is defined is its default. `target` must outlive parse().
  void addBool(std::string name, bool* target, std::string help);
  void addString(std::string name, std::string* target, std::string help);
  void addInt(std::string name, int64_t* target, std::string help);

  struct Outcome {
    enum class Kind {
      Ok,         // parsed; `rest` holds the arguments after the options
      Help,       // -h or -help asked for the usage (when not defined as options)
      Malformed,  // `error` says what is wrong
    };
    Kind kind = Kind::Ok;
    std::string error;
    std::vector<std::string> rest;
  };
  // Parses the arguments after the program name. Later repeats of an option win.
  Outcome parse(const std::vector<std::string>& args);

  // The listing of every option in name order: "  -name type", then the help
  // text on the next line after a tab, with a default that is not zero, false
  // or empty in parentheses.
  std::string defaults() const;
  // A heading line naming the program, then defaults().
  std::string usage() const;

 private:
  enum class Type { Bool, String, Int };
  struct Option {
    std::string name;
    Type type;
    void* target;
    std::string help;
    std::string defaultText;  // as printed; empty when zero, false or empty
  };
  Option* find(const std::string& name);
  // Sets the option from `value`; returns an error text, empty on success.
  std::string set(Option& opt, const std::string& value);

  std::string program_;
  std::vector<Option> options_;
};

}  // namespace pw::app
