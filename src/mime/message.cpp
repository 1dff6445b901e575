/*
 * Parses one MIME entity into its header, a view of its body and a parsed Content-Type, then
 * answers questions about it: decoded header text, the disposition, the transfer-decoded and
 * charset-converted content, and the walk over multipart parts. Content-Type and
 * Content-Disposition values are first cut by boundedValue and then parsed by GMime, using fresh
 * parser options whose warning callback writes into a local Warnings; the deleters free every
 * GMime object before the function returns. Entity::parse stores the Content-Type result once, and
 * isMultipart, isText, checkContent, decoded, content and parts all read that stored result.
 * parts() turns each split piece into an Entity and checks it, recording an error per part instead
 * of stopping.
 */
#include "mime/message.h"

#include <gmime/gmime.h>

#include <memory>

#include "base/text.h"
#include "mime/charset.h"
#include "mime/encoded_words.h"
#include "mime/gmime_init.h"
#include "mime/mime_limits.h"
#include "mime/multipart.h"
#include "mime/quote.h"
#include "mime/utf8.h"

namespace pw::mime {

namespace {

// GMime reports what it could not parse only through this callback.
struct Warnings {
  // Set by onWarning; treated as a failure even when GMime still returned a content type.
  bool invalidContentType = false;
};

// `user` is the Warnings pointer registered in newOptions; every warning other than an invalid
// content type is ignored.
void onWarning(gint64 /*offset*/, GMimeParserWarning code, const gchar* /*item*/, gpointer user) {
  auto* w = static_cast<Warnings*>(user);
  if (code == GMIME_WARN_INVALID_CONTENT_TYPE) w->invalidContentType = true;
}

struct OptionsDeleter {
  void operator()(GMimeParserOptions* o) const { g_mime_parser_options_free(o); }
};
struct ObjectDeleter {
  void operator()(void* o) const { g_object_unref(o); }
};
using Options = std::unique_ptr<GMimeParserOptions, OptionsDeleter>;

// The options keep &w for the callback, so they must not outlive w; both callers hold the two as
// locals in the same scope.
Options newOptions(Warnings& w) {
  detail::initGMime();
  Options o(g_mime_parser_options_new());
  g_mime_parser_options_set_warning_callback(o.get(), onWarning, &w);
  return o;
}

std::vector<std::pair<std::string, std::string>> copyParams(GMimeParamList* list) {
  std::vector<std::pair<std::string, std::string>> out;
  // A null list gives no parameters; a missing name or value becomes "".
  const int n = list != nullptr ? g_mime_param_list_length(list) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    const char* name = g_mime_param_get_name(p);
    const char* value = g_mime_param_get_value(p);
    out.emplace_back(toLowerAscii(name != nullptr ? name : ""), detail::validUtf8(value != nullptr ? value : ""));
  }
  return out;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// The value cut to kMaxParameterBytes and kMaxParameters parameters (the
// parameters after that are dropped).
std::string boundedValue(std::string_view raw) {
  // Bytes are cut first, then parameters: the value ends just before the 101st ';' outside quotes,
  // so "a; p1; ...; p101" keeps p1 to p100.
  raw = raw.substr(0, kMaxParameterBytes);
  std::size_t params = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Inside quotes a backslash skips the next byte, so \" does not end the quote, and a quoted
    // ';' is never counted.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted && ++params > kMaxParameters) {
      return std::string(raw.substr(0, i));
    }
  }
  return std::string(raw);
}

// Fails on a GMime warning, a missing half, or a half that is not a token. The error quotes the
// raw value, not the cut text. A success gives the lower-cased "type/subtype".
Result<HeaderValue> parseContentType(std::string_view raw) {
  Warnings w;
  Options opts = newOptions(w);
  const std::string text = boundedValue(raw);
  std::unique_ptr<GMimeContentType, ObjectDeleter> ct(g_mime_content_type_parse(opts.get(), text.c_str()));
  const char* type = ct ? g_mime_content_type_get_media_type(ct.get()) : nullptr;
  const char* sub = ct ? g_mime_content_type_get_media_subtype(ct.get()) : nullptr;
  if (w.invalidContentType || type == nullptr || sub == nullptr || !isToken(type) || !isToken(sub)) {
    return fail("message: invalid Content-Type " + quote(raw));
  }
  HeaderValue v;
  v.value = toLowerAscii(type) + "/" + toLowerAscii(sub);
  v.params = copyParams(g_mime_content_type_get_parameters(ct.get()));
  return v;
}

Result<HeaderValue> parseDisposition(std::string_view raw) {
  Warnings w;
  Options opts = newOptions(w);
  const std::string text = boundedValue(raw);
  std::unique_ptr<GMimeContentDisposition, ObjectDeleter> cd(
      g_mime_content_disposition_parse(opts.get(), text.c_str()));
  const char* value = cd ? g_mime_content_disposition_get_disposition(cd.get()) : nullptr;
  // Trimmed before the token test; a null result or an empty disposition becomes "", which isToken
  // rejects.
  const std::string_view disposition = trimSpace(value != nullptr ? value : "");
  if (!isToken(disposition)) return fail("message: invalid Content-Disposition " + quote(raw));
  HeaderValue v;
  v.value = toLowerAscii(disposition);
  // cd is non-null here, because a null cd gave "" and failed the check above.
  v.params = copyParams(g_mime_content_disposition_get_parameters(cd.get()));
  return v;
}

enum class Encoding { Identity, QuotedPrintable, Base64, Unknown };

// An absent field (empty name) is identity; callers trim the name, and the comparison ignores
// case.
Encoding encodingOf(std::string_view name) {
  if (name.empty() || equalFold(name, "7bit") || equalFold(name, "8bit") || equalFold(name, "binary")) {
    return Encoding::Identity;
  }
  if (equalFold(name, "quoted-printable")) return Encoding::QuotedPrintable;
  if (equalFold(name, "base64")) return Encoding::Base64;
  return Encoding::Unknown;
}

// GMime's decoders are lenient: characters outside the alphabet are skipped
// and a truncated last group is dropped, so a damaged body still yields text.
std::string transferDecode(Encoding enc, std::string_view body) {
  detail::initGMime();
  GMimeEncoding state;
  // Called only for Base64 or QuotedPrintable, because decoded() handles every other Encoding
  // itself.
  g_mime_encoding_init_decode(
      &state, enc == Encoding::Base64 ? GMIME_CONTENT_ENCODING_BASE64 : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  std::string out;
  // One buffer serves both step and flush: GMime's size estimate plus 16 spare bytes. It is then
  // shrunk to the bytes actually written.
  out.resize(g_mime_encoding_outlen(&state, body.size()) + 16);
  std::size_t n = g_mime_encoding_step(&state, body.data(), body.size(), out.data());
  // Flush writes out what the decoder still holds from an unfinished group.
  n += g_mime_encoding_flush(&state, "", 0, out.data() + n);
  out.resize(n);
  return out;
}

}  // namespace

// Linear search, first match, exact byte comparison, so callers pass lower-case names. An absent
// parameter and an empty value both give "", which is why parts() also asks hasParam.
std::string HeaderValue::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return v;
  }
  return {};
}

bool HeaderValue::hasParam(std::string_view name) const {
  for (const auto& p : params) {
    if (p.first == name) return true;
  }
  return false;
}

// Header::parse sets bodyStart, and body_ views data from there. An unparsable Content-Type is
// stored as an error, and an absent one keeps the member's default error; neither fails the parse.
Result<Entity> Entity::parse(std::string_view data) {
  std::size_t bodyStart = 0;
  Result<Header> h = Header::parse(data, bodyStart);
  if (!h) return fail(h.error());
  Entity e;
  e.header_ = std::move(*h);
  e.body_ = data.substr(bodyStart);
  if (std::optional<std::string_view> ct = e.raw("Content-Type")) e.contentType_ = parseContentType(*ct);
  return e;
}

std::optional<std::string_view> Entity::raw(std::string_view name) const {
  const HeaderField* f = header_.find(name);
  if (f == nullptr) return std::nullopt;
  return std::string_view(f->value);
}

Result<std::string> Entity::text(std::string_view name) const {
  std::optional<std::string_view> v = raw(name);
  // An absent field is an empty success, not an error.
  if (!v) return std::string();
  // Unencoded 8-bit header text is most often in the body's charset.
  std::string fallback;
  // The contentType_ test is needed because isText() is also true when there is no usable
  // Content-Type.
  if (contentType_ && isText()) fallback = contentType_->param("charset");
  return decodeEncodedWords(*v, fallback);
}

std::string Entity::textOrRaw(std::string_view name) const {
  Result<std::string> t = text(name);
  if (t) return std::move(*t);
  // Reached only after decoding failed, which needs the field to be present.
  return detail::validUtf8(raw(name).value_or(""));
}

Result<HeaderValue> Entity::contentDisposition() const {
  std::optional<std::string_view> v = raw("Content-Disposition");
  if (!v) return fail("message: no Content-Disposition");
  return parseDisposition(*v);
}

// An unparsable Content-Type is never multipart.
bool Entity::isMultipart() const { return contentType_ && contentType_->value.starts_with("multipart/"); }

// A missing or unparsable Content-Type counts as text.
bool Entity::isText() const { return !contentType_ || contentType_->value.starts_with("text/"); }

Status Entity::checkContent() const {
  if (isMultipart()) return {};
  const std::string_view enc = trimSpace(raw("Content-Transfer-Encoding").value_or(""));
  if (encodingOf(enc) == Encoding::Unknown) return fail("encoding error: unhandled encoding " + quote(enc));
  if (contentType_ && isText()) {
    const std::string charset(trimSpace(contentType_->param("charset")));
    if (!charset.empty() && !knownCharset(charset)) return fail(unknownCharsetError(charset));
  }
  return {};
}

Result<std::string> Entity::decoded() const {
  // A multipart body is returned as sent, so the walk splits the raw bytes.
  if (isMultipart()) return std::string(body_);
  const std::string_view name = trimSpace(raw("Content-Transfer-Encoding").value_or(""));
  const Encoding enc = encodingOf(name);
  switch (enc) {
    case Encoding::Identity: return std::string(body_);
    case Encoding::Unknown: return fail("encoding error: unhandled encoding " + quote(name));
    // Covers QuotedPrintable and Base64.
    default: return transferDecode(enc, body_);
  }
}

Result<std::string> Entity::content() const {
  Result<std::string> bytes = decoded();
  // Errors and non-text bytes are returned unchanged.
  if (!bytes || !isText()) return bytes;
  const std::string charset(contentType_ ? trimSpace(contentType_->param("charset")) : "");
  // Example: "text/plain" without a charset, or no Content-Type at all, is converted as utf-8.
  return toUtf8(charset.empty() ? "utf-8" : charset, *bytes);
}

Result<Message> Message::parse(std::string_view raw) {
  Result<Entity> root = Entity::parse(raw);
  if (!root) return fail(root.error());
  // The content of a multipart is checked part by part in parts(), not here.
  if (!root->isMultipart()) {
    if (Status s = root->checkContent(); !s) return fail(s.error());
  }
  Message m;
  m.root_ = std::move(*root);
  return m;
}

PartWalk Entity::parts(std::size_t maxParts) const {
  PartWalk walk;
  if (!isMultipart()) return walk;
  // Safe to dereference, because isMultipart() requires a parsed Content-Type.
  const HeaderValue& ct = *contentType_;
  if (!ct.hasParam("boundary")) {
    walk.error = Error("multipart: missing boundary parameter");
    return walk;
  }
  const std::string boundary = ct.param("boundary");
  if (boundary.empty()) {
    walk.error = Error("multipart: empty boundary parameter");
    return walk;
  }
  MultipartSplit split = splitMultipart(body_, boundary, maxParts);
  walk.parts.reserve(split.parts.size());
  for (std::string_view bytes : split.parts) {
    Part part;
    // A part whose header is too long or whose content cannot be decoded keeps its error, and the
    // loop goes on.
    if (Result<Entity> e = Entity::parse(bytes); e) {
      part.entity = std::move(*e);
      if (Status s = part.entity.checkContent(); !s) part.error = s.error();
    } else {
      part.error = e.error();
    }
    walk.parts.push_back(std::move(part));
  }
  // Set after the parts, so a broken structure is reported together with the parts that were
  // complete.
  walk.error = std::move(split.error);
  return walk;
}

// Each call walks one level, with its own limit of kMaxParts.
PartWalk Message::parts() const { return root_.parts(kMaxParts); }

}  // namespace pw::mime
