// Helpers for the store tests: captured log lines, message records, a fault
// hook that is removed at the end of the scope, and one delivery.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "store/email.h"
#include "store/mailbox.h"
#include "support/log_capture.h"

namespace pw::store::test {

using pw::test::LogCapture;

class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(pw::fs::WriteFaultHook hook) { pw::fs::setWriteFaultHook(std::move(hook)); }
  ~ScopedFaultHook() { pw::fs::setWriteFaultHook(nullptr); }
};

inline EmailPtr message(std::string subject, std::string body = "body text") {
  auto e = std::make_shared<Email>();
  e->From = "sender@example.com";
  e->To = std::vector<std::string>{"user@example.com"};
  e->Subject = std::move(subject);
  e->Size = static_cast<uint32_t>(body.size() + 100);
  e->setBody(std::move(body));
  e->Date = Time::fromCivil(2024, 5, 6, 7, 8, 9, 0, 2 * 3600);
  e->ContentType = "text/plain";
  e->Attachments = std::vector<EmailAttachment>{};
  e->Flags = std::vector<std::string>{};
  return e;
}

// Delivers one copy the way the SMTP intake does: raw file, record and its
// journal record, durable when it returns.
inline bool deliver(Mailbox& mb, const std::string& user, const EmailPtr& email, std::string_view raw) {
  std::string sharedRaw;
  auto r = mb.deliver(user, email, raw, sharedRaw);
  EXPECT_TRUE(r) << r.error().text();
  return r.has_value();
}

}  // namespace pw::store::test
