/*
 * Parses SMTP command lines and MAIL FROM / RCPT TO arguments into plain values, and fails with
 * errors from replyError whose code and text make a whole reply. splitCommand gives the verb and
 * argument. parsePathArgument cuts out the address, skipping a quoted '>' inside the brackets and
 * dropping a source route, then passes what follows to parseParams. parseMailParams turns those
 * parameters into MailOptions and uses decodeXtext for AUTH. No function keeps state between
 * calls.
 */
#include "smtp/server/smtp_command.h"

#include <charconv>

#include "base/text.h"

namespace pw::smtp {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes below 0x20 and DEL only; bytes of 0x80 and above pass, so UTF-8 in an address is allowed.
bool isControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The end of the bracketed path that starts at s[0] == '<': the index of its
// '>', skipping quoted strings (a local part may quote '>' and blanks).
std::size_t closingBracket(std::string_view s) {
  bool quoted = false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // Inside quotes a backslash escapes the next character, so \" does not end the quoted
      // string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Drops an obsolete source route ("@a,@b:user@example.com" → "user@example.com").
std::string_view dropSourceRoute(std::string_view path) {
  if (path.empty() || path.front() != '@') return path;
  auto colon = path.find(':');
  return colon == std::string_view::npos ? path : path.substr(colon + 1);
}

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// esmtp-value: any printable ASCII but "=" and blanks (RFC 5321 section 4.1.2).
bool isValueChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 33 && u <= 126 && c != '=';
}

// Splits on blanks into KEY[=value] words. Keys are upper-cased before the duplicate check, so
// "size=1 SIZE=2" fails. "KEY=" gives an empty value with hasValue set, while a bare "KEY" leaves
// hasValue false. Empty or all-blank input gives an empty list.
Result<std::vector<Param>> parseParams(std::string_view s) {
  std::vector<Param> params;
  while (true) {
    s = trimBlanks(s);
    if (s.empty()) return params;
    auto end = s.find_first_of(" \t");
    std::string_view word = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);

    Param p;
    auto eq = word.find('=');
    std::string_view key = word.substr(0, eq);
    if (key.empty()) return fail(replyError(501, "5.5.4 Malformed parameter"));
    for (char c : key) {
      if (!isKeyChar(c)) return fail(replyError(501, "5.5.4 Malformed parameter"));
    }
    p.key = toUpper(key);
    if (eq != std::string_view::npos) {
      std::string_view value = word.substr(eq + 1);
      for (char c : value) {
        if (!isValueChar(c)) return fail(replyError(501, "5.5.4 Malformed parameter"));
      }
      p.value = std::string(value);
      p.hasValue = true;
    }
    for (const Param& q : params) {
      if (q.key == p.key) return fail(replyError(501, "5.5.4 Duplicate parameter " + p.key));
    }
    params.push_back(std::move(p));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;  // lenient: RFC 3461 asks for upper case
  return -1;
}

}  // namespace

Error replyError(int code, std::string text) { return Error(std::move(text), ErrorKind::Other, code); }

std::string_view stripLineEnding(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// An empty line gives an empty verb; "mail  FROM:<a>" gives verb "MAIL" and arg "FROM:<a>".
CommandLine splitCommand(std::string_view line) {
  line = trimBlanks(line);
  auto sp = line.find_first_of(" \t");
  CommandLine cmd;
  cmd.verb = toUpper(line.substr(0, sp));
  if (sp != std::string_view::npos) cmd.arg = std::string(trimBlanks(line.substr(sp)));
  return cmd;
}

Result<PathArgument> parsePathArgument(std::string_view arg, std::string_view keyword) {
  const std::string syntax = fmt::format("5.5.4 Syntax: {}:<address>", keyword);
  // The keyword must be followed directly by ':', so "FROM <a>" and "FROMX:<a>" both fail with the
  // syntax reply.
  if (!hasPrefixFold(arg, keyword) || arg.size() <= keyword.size() || arg[keyword.size()] != ':') {
    return fail(replyError(501, syntax));
  }
  std::string_view rest = trimBlanks(arg.substr(keyword.size() + 1));
  if (rest.empty()) return fail(replyError(501, syntax));

  std::string_view path;
  if (rest.front() == '<') {
    auto close = closingBracket(rest);
    if (close == std::string_view::npos) return fail(replyError(501, syntax));
    // For "<a@b> SIZE=5", close is 4, path is "a@b" and rest is " SIZE=5".
    path = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    // Text glued to the '>' ("<a@b>x") is refused rather than taken as a parameter.
    if (!rest.empty() && !isBlank(rest.front())) return fail(replyError(501, syntax));
  } else {
    auto end = rest.find_first_of(" \t");
    path = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // "<>" leaves an empty address for the null reverse path; "@a:" with nothing after it does too.
  path = dropSourceRoute(path);
  for (char c : path) {
    if (isControl(c)) return fail(replyError(501, "5.1.7 Bad address syntax"));
  }

  auto params = parseParams(rest);
  if (!params) return fail(std::move(params).error());
  return PathArgument{std::string(path), std::move(*params)};
}

Result<std::string> decodeXtext(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // A '+' needs two more characters: "+4" at the end fails, while "+41" with i at 0 passes.
      if (i + 2 >= text.size()) return fail("malformed xtext");
      int hi = hexDigit(text[i + 1]);
      int lo = hexDigit(text[i + 2]);
      // A control byte has no place in an address, the only thing xtext carries here.
      if (hi < 0 || lo < 0 || hi < 2 || (hi == 7 && lo == 15)) return fail("malformed xtext");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (!isValueChar(c)) {
      return fail("malformed xtext");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<MailOptions> parseMailParams(std::span<const Param> params, int64_t maxMessageBytes) {
  MailOptions opts;
  for (const Param& p : params) {
    if (p.key == "SIZE") {
      const char* first = p.value.data();
      const char* last = first + p.value.size();
      int64_t size = 0;
      auto [ptr, ec] = std::from_chars(first, last, size);
      // ptr != last refuses trailing text such as "10k"; a number beyond int64_t gives
      // result_out_of_range and the same 501. Without a value, from_chars sees an empty range and
      // fails as well.
      if (!p.hasValue || ec != std::errc() || ptr != last || size < 0) {
        return fail(replyError(501, "5.5.4 Unable to parse SIZE as an integer"));
      }
      // A limit of 0 means no limit, as in Settings; with a limit of 100, SIZE=101 gets 552 and
      // SIZE=100 passes.
      if (maxMessageBytes > 0 && size > maxMessageBytes) {
        return fail(replyError(552, "5.3.4 Max message size exceeded"));
      }
      opts.size = size;
    } else if (p.key == "BODY") {
      // Matching is case-insensitive ("body=8bitmime" is accepted); BODY with no value gives an
      // empty v and fails.
      std::string v = toUpper(p.value);
      if (v == "7BIT") {
        opts.body = BodyType::SevenBit;
      } else if (v == "8BITMIME") {
        opts.body = BodyType::EightBitMime;
      } else {
        return fail(replyError(501, "5.5.4 Unsupported BODY value"));
      }
    } else if (p.key == "AUTH") {
      if (!p.hasValue) return fail(replyError(501, "5.5.4 Malformed AUTH parameter"));
      auto decoded = decodeXtext(p.value);
      if (!decoded) return fail(replyError(501, "5.5.4 Malformed AUTH parameter"));
      opts.auth = *decoded == "<>" ? std::string() : std::move(*decoded);
    } else {
      // Any unknown key fails the whole command, even after earlier parameters were accepted.
      return fail(replyError(555, "5.5.4 Unsupported parameter " + p.key));
    }
  }
  return opts;
}

}  // namespace pw::smtp
