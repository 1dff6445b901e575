#include "mime/charset.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cerrno>
#include <mutex>

#include "base/text.h"
#include "mime/gmime_init.h"
#include "mime/mime_limits.h"
#include "mime/quote.h"
#include "mime/utf8.h"

namespace pw::mime {

namespace {

// RFC 2978 charset names use letters, digits and a few marks; anything else
// (a "/" that would select iconv options, white space, 8-bit bytes) is not a
// name we pass on.
bool plausibleName(std::string_view name) {
  if (name.empty() || name.size() > kMaxCharsetNameBytes) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':' || c == '+' || c == '(' || c == ')';
    if (!ok) return false;
  }
  return true;
}

bool isUtf8Name(std::string_view name) {
  return equalFold(name, "utf-8") || equalFold(name, "utf8") || equalFold(name, "us-ascii") ||
         equalFold(name, "ascii") || equalFold(name, "ansi_x3.4-1968");
}

// The converter name for a declared charset, empty when the name is not
// plausible. Labels that senders use for a superset are widened.
std::string iconvName(std::string_view declared) {
  if (!plausibleName(declared)) return {};
  detail::initGMime();
  const std::string name(declared);
  std::string out;
  {
    // GMime guards its alias cache with GLib locks, which ThreadSanitizer
    // cannot see; our own lock around the lookup and the copy makes the
    // hand-over visible (and costs nothing next to opening a converter).
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    const char* mapped = g_mime_charset_iconv_name(name.c_str());
    out = mapped != nullptr ? mapped : name;
  }
  if (equalFold(out, "gb2312") || equalFold(out, "gbk") || equalFold(out, "euc-cn") || equalFold(out, "cp936") ||
      equalFold(out, "x-gbk")) {
    return "GB18030";
  }
  if (equalFold(out, "iso-8859-1") || equalFold(out, "iso_8859-1") || equalFold(out, "latin1")) return "CP1252";
  if (equalFold(out, "euc-kr") || equalFold(out, "ks_c_5601-1987")) return "CP949";
  return out;
}

class Converter {
 public:
  explicit Converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  std::string convert(std::string_view in) {
    std::string out;
    out.resize(in.size() * 2 + 16);
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    std::size_t used = 0;
    while (srcLeft > 0) {
      char* dst = out.data() + used;
      std::size_t dstLeft = out.size() - used;
      const std::size_t rc = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      used = out.size() - dstLeft;
      if (rc != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      // EILSEQ: an invalid sequence; EINVAL: an incomplete one at the end.
      // Either way one byte becomes U+FFFD and conversion goes on after it.
      if (out.size() - used < detail::kReplacement.size()) out.resize(out.size() * 2);
      out.replace(used, detail::kReplacement.size(), detail::kReplacement);
      used += detail::kReplacement.size();
      ++src;
      --srcLeft;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
    }
    // Flush a stateful encoding's pending output.
    for (;;) {
      char* dst = out.data() + used;
      std::size_t dstLeft = out.size() - used;
      const std::size_t rc = iconv(cd_, nullptr, nullptr, &dst, &dstLeft);
      used = out.size() - dstLeft;
      if (rc != static_cast<std::size_t>(-1) || errno != E2BIG) break;
      out.resize(out.size() * 2);
    }
    out.resize(used);
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

Error unknownCharsetError(std::string_view charset) {
  return Error("unknown charset: message: unhandled charset " + quote(charset));
}

bool knownCharset(std::string_view charset) {
  if (isUtf8Name(charset)) return true;
  const std::string name = iconvName(charset);
  return !name.empty() && Converter(name).ok();
}

Result<std::string> toUtf8(std::string_view charset, std::string_view bytes) {
  if (isUtf8Name(charset)) return detail::validUtf8(bytes);
  const std::string name = iconvName(charset);
  if (name.empty()) return fail(unknownCharsetError(charset));
  if (isUtf8Name(name)) return detail::validUtf8(bytes);
  Converter conv(name);
  if (!conv.ok()) return fail(unknownCharsetError(charset));
  return conv.convert(bytes);
}

}  // namespace pw::mime
