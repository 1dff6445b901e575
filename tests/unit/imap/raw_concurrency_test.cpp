// Deliveries (raw file and record, as the SMTP intake makes them) racing the
// INBOX view's reloads, which remove orphan raw files: no raw file of a
// delivered message is ever removed.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "imap/service/mailbox_view.h"
#include "service_test_util.h"
#include "store/raw_files.h"

namespace pw::imap {
namespace {

using test::DataDir;
using test::kUser;

TEST(RawConcurrency, ReloadsNeverRemoveTheRawFileOfADeliveredMessage) {
  DataDir data;
  store::MailboxPtr mb = data.registry().getOrCreateMailbox(kUser);
  ASSERT_NE(mb, nullptr);
  constexpr int kDeliveries = 60;
  std::atomic<bool> done{false};

  std::thread reloader([&] {
    IMAPMailbox view(kUser, &data.registry());
    while (!done.load()) EXPECT_TRUE(view.loadUserEmails());
  });
  std::vector<std::string> ids;
  for (int i = 0; i < kDeliveries; ++i) {
    auto e = std::make_shared<store::Email>();
    e->ID = "delivery-" + std::to_string(i);
    e->Subject = "s";
    e->setBody("b");
    e->Flags = std::vector<std::string>{};
    std::string rawFile;
    ASSERT_TRUE(mb->deliver(kUser, e, "Subject: s\r\n\r\nb\r\n", rawFile).has_value());
    ids.push_back(e->ID);
  }
  done = true;
  reloader.join();

  for (const std::string& id : ids) {
    EXPECT_TRUE(std::filesystem::exists(store::rawPath(data.dir(), kUser, id))) << id;
  }
  EXPECT_EQ(mb->GetEmails().size(), static_cast<std::size_t>(kDeliveries));
}

}  // namespace
}  // namespace pw::imap
