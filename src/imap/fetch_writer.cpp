/*
 * Passes FETCH records from put to a writer thread through a queue bounded by kFetchQueueDepth,
 * guarded by mu_ and signalled on changed_. The thread starts at the first put; if none can be
 * created, put writes each record itself. finish closes the queue, lets the thread drain it and
 * joins it; the destructor calls finish.
 */
#include "imap/fetch_writer.h"

#include <system_error>

#include "imap/fetch_response.h"
#include "imap/limits.h"

namespace pw::imap {

FetchWriter::FetchWriter(Output& out, const ClientView& view, const std::vector<FetchItem>& items)
    : out_(out), view_(view), items_(items) {}

FetchWriter::~FetchWriter() { (void)finish(); }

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
    const uint32_t seq = view_.seqOf(record.uid);
    if (seq != 0 && !writeFetchResponse(out_, seq, record, items_)) {
      lock.lock();
      failed_ = true;
      return false;
    }
    return true;
  }
  // A full queue blocks the caller until the writer takes a record or fails, so a slow client
  // holds back whoever produces records.
  changed_.wait(lock, [this] { return queue_.size() < kFetchQueueDepth || failed_ || closed_; });
  if (failed_ || closed_) return false;
  queue_.push_back(std::move(record));
  changed_.notify_all();
  return true;
}

void FetchWriter::run() {
  while (true) {
    MessageRecord record;
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [this] { return !queue_.empty() || closed_; });
      // This returns only once the queue is closed and empty, so records queued before finish are
      // still written.
      if (queue_.empty()) return;
      record = std::move(queue_.front());
      queue_.pop_front();
      changed_.notify_all();
    }
    const uint32_t seq = view_.seqOf(record.uid);
    if (seq == 0) continue;  // not (yet) known to the client
    if (!writeFetchResponse(out_, seq, record, items_)) {
      std::lock_guard<std::mutex> lock(mu_);
      failed_ = true;
      // Dropping the queue and waking put makes every later put return false.
      queue_.clear();
      changed_.notify_all();
      return;
    }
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
