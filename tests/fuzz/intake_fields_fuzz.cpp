// Fuzz target: the SMTP intake's parse of arbitrary message bytes, and the
// adapter underneath it (every part's content, every header decoded).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "mime/mail_date.h"
#include "mime/message.h"
#include "smtp/delivery/intake_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    pw::log::setOutput(pw::log::Output::Filtered);  // only marked lines, on standard output
    return true;
  }();
  (void)quiet;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> rcpt = {"a@example.com"};

  std::size_t used = 0;
  pw::Result<pw::smtp::IntakeResult> r = pw::smtp::parseIntake(raw, "127.0.0.1:1", "s@example.com", rcpt);
  if (r) {
    used += r->subject.size() + r->body.size() + r->attachments.size();
    if (r->body.empty()) used += pw::smtp::fillEmptyBody(raw, r->subject, r->contentType).body.size();
  }

  pw::Result<pw::mime::Message> m = pw::mime::Message::parse(raw);
  if (m) {
    for (const auto& f : m->root().header().fields()) used += m->root().textOrRaw(f.name).size();
    if (auto d = pw::mime::parseMessageDate(m->root().textOrRaw("Date"))) used += static_cast<std::size_t>(d->sec & 1);
    pw::mime::PartWalk walk = m->parts();
    for (const pw::mime::Part& p : walk.parts) {
      if (p.error) continue;
      if (auto c = p.entity.content()) used += c->size();
      if (auto d = p.entity.contentDisposition()) used += d->params.size();
    }
  }
  // Keep the results alive so the optimiser cannot drop the work.
  if (used == static_cast<std::size_t>(-1)) std::abort();
  return 0;
}
