/*
 * Writes one untagged FETCH response for a message record into the session's Output. The value of
 * each requested item is looked up at the same index in record.values; a missing or wrong-typed
 * value is written in an empty or default form instead of failing. Body contents go out as
 * literals through writeBulk, and the buffer is committed after each item, so an output failure
 * stops the response midway and its Status is returned.
 */
#include "imap/engine/fetch_response.h"

#include <fmt/format.h>

#include "imap/engine/fetch_format.h"
#include "imap/protocol/response.h"

namespace pw::imap {
namespace {

// Null when the index is past the end of the values or the variant holds another type.
template <typename T>
const T* valueAs(const MessageRecord& r, std::size_t i) {
  if (i >= r.values.size()) return nullptr;
  return std::get_if<T>(&r.values[i]);
}

const BodyStructure& defaultStructure() {
  // Written when the backend gives no structure: a default-constructed part with a us-ascii
  // charset parameter.
  static const BodyStructure plain = [] {
    BodyStructure b;
    b.params = {{"charset", "us-ascii"}};
    return b;
  }();
  return plain;
}

}  // namespace

// Example: on 10 bytes, origin 4 and count 3 give bytes 4 to 6; origin 8 and count 5 give the last
// 2 bytes, since substr clamps; origin 10 or more gives nothing.
std::string_view applyPartial(std::string_view content, const std::optional<Partial>& partial) {
  if (!partial) return content;
  if (partial->origin >= content.size()) return {};
  return content.substr(partial->origin, partial->count);
}

Status writeFetchResponse(Output& out, uint32_t seq, const MessageRecord& record, const std::vector<FetchItem>& items) {
  using K = FetchItem::Kind;
  std::string& buf = out.buffer();
  fmt::format_to(std::back_inserter(buf), "* {} FETCH (", seq);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FetchItem& item = items[i];
    if (i > 0) buf.push_back(' ');
    buf += item.responseName();
    buf.push_back(' ');
    switch (item.kind) {
      // The UID comes from record.uid, not from the values list.
      case K::Uid: fmt::format_to(std::back_inserter(buf), "{}", record.uid); break;
      case K::Flags: {
        const Flags* f = valueAs<Flags>(record, i);
        appendFlagList(buf, f != nullptr ? f->list : std::vector<std::string>{});
        break;
      }
      case K::Envelope: {
        const auto* e = valueAs<std::shared_ptr<const Envelope>>(record, i);
        appendEnvelope(buf, e != nullptr && *e ? **e : Envelope{});
        break;
      }
      case K::InternalDate: {
        const DateTime* t = valueAs<DateTime>(record, i);
        appendQuoted(buf, formatDateTime(t != nullptr ? *t : DateTime{}));
        break;
      }
      case K::Rfc822Size: {
        const Size* s = valueAs<Size>(record, i);
        fmt::format_to(std::back_inserter(buf), "{}", s != nullptr ? s->octets : 0);
        break;
      }
      case K::Body:
      case K::BodyStructure: {
        const auto* b = valueAs<std::shared_ptr<const BodyStructure>>(record, i);
        appendBodyStructure(buf, b != nullptr && *b ? **b : defaultStructure(), item.kind == K::BodyStructure);
        break;
      }
      case K::Rfc822:
      case K::Rfc822Header:
      case K::Rfc822Text:
      case K::BodySection: {
        const Bytes* bytes = valueAs<Bytes>(record, i);
        if (bytes == nullptr) {
          buf += "NIL";
          break;
        }
        const std::string_view content = applyPartial(bytes->view(), item.partial);
        // The literal length is the size after the partial range is applied, and it must match the
        // bytes writeBulk sends.
        appendLiteralHeader(buf, content.size());
        if (auto s = out.writeBulk(content); !s) return s;
        break;
      }
    }
    // Committing after each item hands the buffer to the output piece by piece instead of holding
    // the whole response.
    if (auto s = out.commit(); !s) return s;
  }
  buf += ")\r\n";
  return out.commit();
}

}  // namespace pw::imap
