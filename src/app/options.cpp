/*
 * Options keeps one record per defined option, each holding a type-erased pointer to the caller's
 * variable and the default text captured when it was added. parse walks the arguments left to
 * right and looks each name up with find. set converts the value by the option's type and writes
 * it through that pointer. defaults() sorts pointers to the records by name and formats the
 * listing, and usage() puts a heading before it.
 */
#include "app/options.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/ini.h"

namespace pw::app {

namespace {

// The words a boolean option accepts after "=".
bool parseOptionBool(const std::string& s, bool& out) {
  // Only these exact spellings are accepted, so "yes" or "on" returns false and leaves out
  // untouched; set turns that into an error text.
  for (const char* w : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == w) {
      out = true;
      return true;
    }
  }
  for (const char* w : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == w) {
      out = false;
      return true;
    }
  }
  return false;
}

// Only '"' and '\\' are escaped: a"b becomes "a\"b". Used for string defaults and inside error
// messages.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

void Options::addBool(std::string name, bool* target, std::string help) {
  // The default text is fixed here from the target's current value, so later writes by parse don't
  // change what defaults() prints; false gives empty text and no default note.
  options_.push_back({std::move(name), Type::Bool, target, std::move(help), *target ? "true" : ""});
}

void Options::addString(std::string name, std::string* target, std::string help) {
  options_.push_back({std::move(name), Type::String, target, std::move(help), target->empty() ? "" : quoted(*target)});
}

void Options::addInt(std::string name, int64_t* target, std::string help) {
  options_.push_back(
      {std::move(name), Type::Int, target, std::move(help), *target == 0 ? "" : fmt::format("{}", *target)});
}

// Linear search in definition order, so with a duplicate name the first definition is the one
// parse sets.
Options::Option* Options::find(const std::string& name) {
  for (auto& opt : options_) {
    if (opt.name == name) return &opt;
  }
  return nullptr;
}

std::string Options::set(Option& opt, const std::string& value) {
  switch (opt.type) {
    case Type::Bool:
      // On an unaccepted word the target keeps its previous value.
      if (!parseOptionBool(value, *static_cast<bool*>(opt.target))) {
        return fmt::format("选项 -{} 的布尔值 {} 无效", opt.name, quoted(value));
      }
      return {};
    case Type::String: *static_cast<std::string*>(opt.target) = value; return {};
    case Type::Int: {
      auto n = config::parseInt(value);
      if (!n) return fmt::format("选项 -{} 的值无效: {}", opt.name, n.error().text());
      *static_cast<int64_t*>(opt.target) = *n;
      return {};
    }
  }
  // Reached only if type holds a value outside the three enumerators.
  return {};
}

Options::Outcome Options::parse(const std::vector<std::string>& args) {
  Outcome out;
  // Each failure returns a copy of out marked Malformed, with rest left empty.
  auto malformed = [&](std::string error) {
    out.kind = Outcome::Kind::Malformed;
    out.error = std::move(error);
    return out;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or a word without a leading dash stays in rest with everything after it:
    // {"-verbose","x","-config","c"} leaves rest = {"x","-config","c"}.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--"
        // "--" itself is consumed, so it never appears in rest.
        ++i;
        break;
      }
      dashes = 2;
    }
    ++i;
    std::string name = arg.substr(dashes);
    // Rejects "---x", "-=v" and "--=v" before any lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=') return malformed("选项格式错误: " + arg);

    std::string value;
    bool hasValue = false;
    // Only the first '=' splits: "-config=a=b" sets config to "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Option* opt = find(name);
    if (opt == nullptr) {
      // Reached only for names not defined, so a defined "help" option is set like any other and
      // never yields Kind::Help.
      if (name == "h" || name == "help") {
        out.kind = Outcome::Kind::Help;
        return out;
      }
      return malformed("未定义的选项: -" + name);
    }
    // A boolean without "=" never takes the next argument: "-verbose false" sets true and leaves
    // "false" as the first word of rest.
    if (opt->type == Type::Bool && !hasValue) {
      *static_cast<bool*>(opt->target) = true;
      continue;
    }
    if (!hasValue) {
      // The next argument is taken even if it starts with '-': "-config -verbose" sets config to
      // "-verbose".
      if (i >= args.size()) return malformed(fmt::format("选项 -{} 需要一个参数", name));
      value = args[i++];
    }
    if (auto err = set(*opt, value); !err.empty()) return malformed(err);
  }
  // i now points past the last option and past any "--".
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string Options::defaults() const {
  std::vector<const Option*> sorted;
  for (const auto& opt : options_) sorted.push_back(&opt);
  // Sorting pointers keeps options_ in definition order, which find's first-match rule depends on.
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out;
  for (const Option* opt : sorted) {
    std::string line = "  -" + opt->name;
    if (opt->type == Type::String) line += " string";
    if (opt->type == Type::Int) line += " int";
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Every newline in the help gets the same indent, so multi-line help stays aligned.
    for (char c : opt->help) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!opt->defaultText.empty()) line += " (默认值 " + opt->defaultText + ")";
    out += line + "\n";
  }
  return out;
}

std::string Options::usage() const { return fmt::format("{} 的用法:\n{}", program_, defaults()); }

}  // namespace pw::app
