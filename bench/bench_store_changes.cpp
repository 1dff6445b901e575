// What one change to a mailbox costs, through the store's public API only:
//
//   delivery            Mailbox::deliver of one ~4 KiB message (its raw file
//                       and its journal record are durable when it returns)
//   mark change         Mailbox::updateMarks that flips the read mark of one
//                       record given by its UID, as IMAP UID STORE does (its
//                       journal record is written when it returns)
//   fold                Mailbox::foldNow of the 10,000-message mailbox after
//                       100 mark changes and 10 deliveries
//   mark during fold    mark changes made on a second thread while folds run
//
// for mailboxes of 100 and 10,000 messages of ~4 KiB bodies, built with
// AddEmail + saveToDisk and loaded again through a fresh Registry, as after a
// restart. The registry's background flush and fold run as they do in the
// server. Prints one table: median, p99 and max; nothing is asserted.
//
// The files live in a fresh folder under $TMPDIR (else /tmp); the first line
// names its file system, since on tmpfs an fsync costs nothing.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "store/mailbox.h"
#include "store/registry.h"

namespace {

using namespace pw;
using Clock = std::chrono::steady_clock;

constexpr char kUser[] = "bench@example.com";
constexpr int kDeliveries = 300;
constexpr int kMarkChanges = 1000;
constexpr int kFolds = 5;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "bench_store_changes: {}\n", what);
  std::exit(1);
}

// A plain-text message of about 4 KiB with CRLF lines.
std::string rawMessage(int n) {
  std::string m = fmt::format(
      "From: Sender <sender@remote.test>\r\nTo: {}\r\nSubject: Change benchmark {}\r\n"
      "Date: Wed, 16 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n",
      kUser, n);
  for (int line = 0; m.size() < 4096; ++line) {
    fmt::format_to(std::back_inserter(m), "Line {} of message {}: the quick brown fox jumps over the lazy dog.\r\n",
                   line, n);
  }
  return m;
}

// The record of `raw` as the intake makes it; ID, UID and MessageID are
// given by AddEmail or deliver.
store::EmailPtr record(int n, const std::string& raw) {
  auto e = std::make_shared<store::Email>();
  e->From = "sender@remote.test";
  e->To = std::vector<std::string>{kUser};
  e->Subject = fmt::format("Change benchmark {}", n);
  e->setBody(raw.substr(raw.find("\r\n\r\n") + 4));
  e->Date = Time::fromCivil(2026, 12, 16, 10, 0, 0, 0, 0);
  e->Size = static_cast<uint32_t>(raw.size());
  e->ContentType = "text/plain";
  e->Attachments = std::vector<store::EmailAttachment>{};
  e->Flags = std::vector<std::string>{};
  return e;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Nearest-rank percentile of sorted samples.
double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::string duration(double us) {
  if (us >= 1e6) return fmt::format("{:.2f} s", us / 1e6);
  if (us >= 1e3) return fmt::format("{:.2f} ms", us / 1e3);
  return fmt::format("{:.1f} us", us);
}

void printRow(int messages, const std::string& what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  fmt::print("{:>8}  {:<18} {:>6}  {:>10}  {:>10}  {:>10}\n", messages, what, us.size(), duration(percentile(us, 0.5)),
             duration(percentile(us, 0.99)), duration(us.empty() ? 0 : us.back()));
}

// As IMAP UID STORE does it: the record picked by its UID.
bool flipRead(const store::Email&, store::MessageMarks& marks, uint32_t) {
  marks.read = !marks.read;
  return true;
}

class Bench {
 public:
  Bench(const std::filesystem::path& root, int messages)
      : messages_(messages), dir_((root / fmt::format("m{}", messages) / "maildata").string()) {
    {
      store::Mailbox seed(dir_, kUser);
      for (int i = 0; i < messages; ++i) seed.AddEmail(record(i, rawMessage(i)));
      if (auto s = seed.saveToDisk(kUser); !s) die("seed: " + s.error().text());
    }
    registry_ = std::make_unique<store::Registry>(dir_);
    mailbox_ = registry_->getOrCreateMailbox(kUser);
    if (!mailbox_ || mailbox_->counts().emails != static_cast<std::size_t>(messages)) die("reload failed");
    for (const auto& entry : mailbox_->list().entries) uids_.push_back(entry.marks.uid);
  }

  // One timed delivery.
  double deliver() {
    const std::string raw = rawMessage(next_);
    auto e = record(next_++, raw);
    std::string sharedRaw;
    const auto t0 = Clock::now();
    auto r = mailbox_->deliver(kUser, e, raw, sharedRaw);
    const auto t1 = Clock::now();
    if (!r) die("deliver: " + r.error().text());
    return micros(t1 - t0);
  }

  // One timed mark change on the i-th record (spread over the list).
  double markChange(std::size_t i) {
    const uint32_t uid = uids_[(i * 7919) % uids_.size()];
    const store::UIDSet one({{uid, uid}});
    const auto t0 = Clock::now();
    auto r = mailbox_->updateMarks(kUser, one, flipRead);
    const auto t1 = Clock::now();
    if (!r || *r != 1) die("updateMarks: " + (r ? fmt::format("{} records changed", *r) : r.error().text()));
    return micros(t1 - t0);
  }

  double fold() {
    const auto t0 = Clock::now();
    auto s = mailbox_->foldNow(kUser);
    const auto t1 = Clock::now();
    if (!s) die("foldNow: " + s.error().text());
    return micros(t1 - t0);
  }

  void run() {
    std::vector<double> deliveries, marks;
    for (int i = 0; i < kDeliveries; ++i) deliveries.push_back(deliver());
    for (int i = 0; i < kMarkChanges; ++i) marks.push_back(markChange(static_cast<std::size_t>(i)));
    printRow(messages_, "delivery", deliveries);
    printRow(messages_, "mark change", marks);
  }

  // Folds while a second thread keeps changing marks; its changes that start
  // or end during a fold are counted.
  void runFolds() {
    std::atomic<bool> folding{false}, done{false};
    std::vector<double> during;
    std::thread marker([&] {
      for (std::size_t i = 0; !done.load(); ++i) {
        const bool before = folding.load();
        const double us = markChange(i + 1);
        if (before || folding.load()) during.push_back(us);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    std::vector<double> folds;
    for (int f = 0; f < kFolds; ++f) {
      for (int i = 0; i < 100; ++i) (void)markChange(static_cast<std::size_t>(f * 100 + i));
      for (int i = 0; i < 10; ++i) (void)deliver();
      folding = true;
      folds.push_back(fold());
      folding = false;
    }
    done = true;
    marker.join();
    printRow(messages_, "fold", folds);
    printRow(messages_, "mark during fold", during);
  }

 private:
  int messages_;
  std::string dir_;
  std::unique_ptr<store::Registry> registry_;
  store::MailboxPtr mailbox_;
  std::vector<uint32_t> uids_;
  int next_ = 1'000'000;
};

std::string fileSystemOf(const std::filesystem::path& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return "unknown file system";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x01021994: return "tmpfs: fsync costs nothing here, set TMPDIR to a disk";
    case 0xef53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683e: return "btrfs";
    case 0x794c7630: return "overlayfs";
    default: return fmt::format("file system type {:#x}", static_cast<unsigned long>(st.f_type));
  }
}

}  // namespace

int main() {
  log::setOutput(log::Output::Filtered);  // only errors and warnings
  std::string tmpl = (std::filesystem::temp_directory_path() / "postwick-bench-changes-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  const std::filesystem::path root = tmpl;
  fmt::print("store changes in {} ({})\n", root.string(), fileSystemOf(root));
  fmt::print("{:>8}  {:<18} {:>6}  {:>10}  {:>10}  {:>10}\n", "messages", "operation", "n", "median", "p99", "max");
  for (int messages : {100, 10000}) {
    Bench bench(root, messages);
    bench.run();
    if (messages == 10000) bench.runFolds();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
