// The FETCH hand-off: the backend builds message records on the connection's
// thread and hands each to put(); a writer thread formats and sends them
// while the backend builds the next. At most kFetchQueueRecords records and
// kFetchQueueBytes of contents wait (one record always may, plus the batch
// being written), so a FETCH of any size holds a bounded amount in memory. The writer takes what waits in batches and
// each side wakes the other only when it sleeps, so small records cost no
// thread switch each.
//
// The writer numbers each record from the client's view (by UID) and skips
// records for messages the client does not know yet.
//
// Threads: put() from the thread running ListMessages; finish() from the
// connection's thread after ListMessages returned. The Output and the view
// belong to the writer between the first put() and finish().
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "imap/engine/backend_interface.h"
#include "imap/engine/client_view.h"
#include "imap/engine/output.h"

namespace pw::imap {

class FetchWriter final : public MessageSink {
 public:
  FetchWriter(Output& out, const ClientView& view, const std::vector<FetchItem>& items);
  ~FetchWriter() override;
  FetchWriter(const FetchWriter&) = delete;
  FetchWriter& operator=(const FetchWriter&) = delete;

  bool put(MessageRecord record) override;
  // Ends the hand-off and waits for the writer; the output's status after.
  Status finish();

 private:
  void run();
  bool write(const MessageRecord& record);
  bool hasRoom() const;  // with mu_ held

  Output& out_;
  const ClientView& view_;
  const std::vector<FetchItem>& items_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<MessageRecord> queue_;
  std::size_t queuedBytes_ = 0;
  bool closed_ = false;
  bool failed_ = false;
  bool inline_ = false;  // no writer thread could be started
  bool writerWaiting_ = false;
  bool producerWaiting_ = false;
  std::thread thread_;
};

}  // namespace pw::imap
