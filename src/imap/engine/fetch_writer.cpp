#include "imap/engine/fetch_writer.h"

#include <system_error>

#include "imap/engine/fetch_response.h"
#include "imap/protocol/imap_limits.h"

namespace pw::imap {

FetchWriter::FetchWriter(Output& out, const ClientView& view, const std::vector<FetchItem>& items)
    : out_(out), view_(view), items_(items) {}

FetchWriter::~FetchWriter() { (void)finish(); }

bool FetchWriter::write(const MessageRecord& record) {
  const uint32_t seq = view_.seqOf(record.uid);
  if (seq == 0) return true;  // not (yet) known to the client
  return writeFetchResponse(out_, seq, record, items_).has_value();
}

namespace {

// What a record holds in memory, roughly: its contents plus a fixed part.
std::size_t recordBytes(const MessageRecord& record) {
  std::size_t n = 256;
  for (const FetchValue& v : record.values) {
    if (const Bytes* b = std::get_if<Bytes>(&v)) n += b->size();
  }
  return n;
}

}  // namespace

bool FetchWriter::hasRoom() const {
  return queue_.empty() || (queue_.size() < kFetchQueueRecords && queuedBytes_ < kFetchQueueBytes);
}

bool FetchWriter::put(MessageRecord record) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!thread_.joinable() && !closed_ && !inline_) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;  // no thread to be had: write on this one
    }
  }
  if (inline_) {
    if (failed_) return false;
    lock.unlock();
    if (write(record)) return true;
    lock.lock();
    failed_ = true;
    return false;
  }
  if (!hasRoom() && !failed_) {
    producerWaiting_ = true;
    changed_.wait(lock, [this] { return hasRoom() || failed_; });
    producerWaiting_ = false;
  }
  if (failed_) return false;
  queuedBytes_ += recordBytes(record);
  queue_.push_back(std::move(record));
  // Wake the writer only when it sleeps: records handed over while it works
  // are taken in its next batch, without a wake-up each.
  if (writerWaiting_) changed_.notify_all();
  return true;
}

void FetchWriter::run() {
  std::deque<MessageRecord> batch;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (queue_.empty() && !closed_) {
        writerWaiting_ = true;
        changed_.wait(lock, [this] { return !queue_.empty() || closed_; });
        writerWaiting_ = false;
      }
      if (queue_.empty()) return;
      batch.swap(queue_);
      queuedBytes_ = 0;
      if (producerWaiting_) changed_.notify_all();
    }
    for (const MessageRecord& record : batch) {
      if (!write(record)) {
        std::lock_guard<std::mutex> lock(mu_);
        failed_ = true;
        queue_.clear();
        changed_.notify_all();
        return;
      }
    }
    batch.clear();
  }
}

Status FetchWriter::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  return out_.status();
}

}  // namespace pw::imap
