#include "dkim/dkim_signer.h"

#include <openssl/evp.h>

#include <array>
#include <ctime>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "base/text.h"
#include "dkim/canon.h"

namespace pw::dkim {

namespace {

// The fields signed when present, in the order h= lists them.
constexpr std::array<std::string_view, 12> kSignedFields = {
    "from",     "to",          "cc",         "subject",      "date",         "message-id",
    "reply-to", "in-reply-to", "references", "mime-version", "content-type", "content-transfer-encoding"};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), len);
}

// The signature over `data`: RSA PKCS #1 v1.5 over its SHA-256 digest, or
// Ed25519 (pure) over its SHA-256 digest.
Result<std::string> signData(const PrivateKey& key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ed25519 = key.algorithm == Algorithm::Ed25519Sha256;
  const std::string digest = ed25519 ? sha256(data) : std::string();
  const std::string_view input = ed25519 ? std::string_view(digest) : data;
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, ed25519 ? nullptr : EVP_sha256(), nullptr, key.pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1) {
    return fail("signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return fail("signing failed");
  }
  sig.resize(len);
  return sig;
}

// Builds a folded header field: pieces are appended on the current line when
// they fit within kMaxSignatureLine, else after a fold (CR LF TAB).
class Folder {
 public:
  explicit Folder(std::string start) : out_(std::move(start)), line_(out_.size()) {}
  // Appends `piece`, after a space when `spaced` and it stays on the line.
  void add(std::string_view piece, bool spaced) {
    if (line_ + (spaced ? 1 : 0) + piece.size() > kMaxSignatureLine) {
      out_ += "\r\n\t";
      line_ = 1;
    } else if (spaced) {
      out_ += ' ';
      ++line_;
    }
    out_ += piece;
    line_ += piece.size();
  }
  // Appends `text` that may be broken anywhere (base64), filling each line.
  void addBreakable(std::string_view text) {
    while (!text.empty()) {
      if (line_ >= kMaxSignatureLine) {
        out_ += "\r\n\t";
        line_ = 1;
      }
      const std::string_view piece = text.substr(0, kMaxSignatureLine - line_);
      out_ += piece;
      line_ += piece.size();
      text.remove_prefix(piece.size());
    }
  }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
  std::size_t line_;
};

}  // namespace

Result<SigningKey> loadSigningKey(const std::string& domain, const std::string& selector, const std::string& keyFile) {
  if (!isDnsName(domain)) return failf("invalid domain name {}", domain);
  if (!isDnsName(selector)) return failf("invalid selector {}", selector);
  auto key = loadPrivateKey(keyFile);
  if (!key) return fail(std::move(key).error());
  return SigningKey{domain, selector, std::move(*key)};
}

Result<std::string> signatureField(std::string_view message, const SigningKey& key, int64_t timestamp) {
  auto split = splitMessage(message);
  if (!split) return fail(std::move(split).error());
  const std::string bodyHash = encodeBase64(sha256(relaxedBody(split->body)));

  // Each signed name once per occurrence, the occurrences taken from the
  // bottom up; at the end "from" once more, which matches no field.
  std::string headerData;
  std::vector<std::string_view> names;
  for (std::string_view name : kSignedFields) {
    for (auto it = split->fields.rbegin(); it != split->fields.rend(); ++it) {
      if (!equalFold(it->name, name)) continue;
      names.push_back(name);
      headerData += relaxedHeader(*it);
    }
  }
  names.push_back("from");

  Folder field("DKIM-Signature:");
  field.add("v=1;", true);
  field.add(fmt::format("a={};", algorithmName(key.key.algorithm)), true);
  field.add("c=relaxed/relaxed;", true);
  field.add(fmt::format("d={};", key.domain), true);
  field.add(fmt::format("s={};", key.selector), true);
  field.add(fmt::format("t={};", timestamp), true);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    field.add(fmt::format("{}{}{}", i == 0 ? "h=" : "", names[i], last ? ";" : ":"), i == 0);
  }
  field.add(fmt::format("bh={};", bodyHash), true);
  field.add("b=", true);

  // The signature covers the signed fields and this field with an empty b=,
  // canonicalized, without the final line end.
  std::string signedData = headerData + relaxedHeader(HeaderField{"DKIM-Signature", field.text()});
  signedData.resize(signedData.size() - 2);
  auto sig = signData(key.key, signedData);
  if (!sig) return fail(std::move(sig).error());
  field.addBreakable(encodeBase64(*sig));
  return field.text() + "\r\n";
}

void KeySet::add(SigningKey key) {
  std::string domain = key.domain;
  keys_.insert_or_assign(std::move(domain), std::move(key));
}

const SigningKey* KeySet::find(std::string_view domain) const {
  auto it = keys_.find(domain);
  return it == keys_.end() ? nullptr : &it->second;
}

std::string KeySet::sign(std::string message, std::string_view senderDomain) const {
  const SigningKey* key = find(senderDomain);
  if (key == nullptr) return message;
  auto field = signatureField(message, *key, static_cast<int64_t>(std::time(nullptr)));
  if (!field) {
    LOG("[DKIM] 警告: 无法为域名 {} 签名，邮件将不带签名发送: {}", senderDomain, field.error());
    return message;
  }
  LOG("[DKIM] 已用域名 {} 的密钥签名 (选择器 {})", key->domain, key->selector);
  return *field + message;
}

}  // namespace pw::dkim
