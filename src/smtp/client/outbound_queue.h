// The outbound queue: every message with external recipients is written here
// (durably) before its DATA is answered, delivered in the background, tried
// again on a schedule while the exchangers answer with temporary failures,
// and bounced to its sender when a recipient is refused for good or the
// queue lifetime ends. Nothing it accepted is lost by a crash: the queue is
// read again at start-up, and whatever was in progress is tried again (a
// rare duplicate delivery is the price).
//
// Files, in one folder (maildata/queue): "<id>.eml", the message as it goes
// out, and "<id>.envelope" (queue_envelope.h), each replaced whole and
// flushed (fs::writeFileAtomic) at every change; the message is written
// before the envelope, so a crash between them leaves an unreferenced
// message that open() removes. When every recipient is done (delivered or
// bounced), both files go.
//
// Threads: `workers` identical threads share one schedule under one mutex;
// each sleeps until the earliest due message (a condition variable, woken
// by enqueue and stop), claims it, and delivers it with the mutex released
// (no lock is held across the network or the disk). A claimed message is
// never worked on by two threads. The recipients of one message are grouped
// by domain: one connection per domain, several RCPT.
//
// Trusts nothing in the queue folder: envelope files are bounded and parsed
// (a damaged one is set aside as "<name>.damaged" with an error line), the
// message file is bounded by kMaxQueuedMessage.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "smtp/client/queue_envelope.h"
#include "smtp/client/relay.h"

namespace pw::smtp {

inline constexpr std::size_t kMaxQueuedMessage = 64 << 20;

struct QueueSettings {
  std::string dir = "maildata/queue";
  // The wait before the 2nd, 3rd, ... attempt at a deferred recipient; the
  // last one repeats. Never empty.
  std::vector<std::chrono::seconds> retryIntervals = {std::chrono::minutes(1), std::chrono::minutes(5),
                                                      std::chrono::minutes(15), std::chrono::minutes(30),
                                                      std::chrono::hours(1)};
  // A recipient still deferred this long after the message was queued is
  // given up and bounced.
  std::chrono::seconds lifetime = std::chrono::hours(24 * 5);
  RelaySettings relay;
  std::size_t workers = 4;
  std::string hostName = "localhost";  // names this server in bounces
};

// Delivers a bounce (a whole message) into the local mailbox of `sender`,
// durably, with an empty envelope sender. Called on a queue worker thread;
// an error leaves the bounce due, to be tried again later.
using BounceSink = std::function<Status(const std::string& sender, std::string_view message)>;

class OutboundQueue {
 public:
  OutboundQueue(QueueSettings settings, BounceSink bounce);
  ~OutboundQueue();  // stop()
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // Makes the folder when missing and reads it: every whole envelope is
  // scheduled as it stands (a recipient due in the past is due at once),
  // damaged ones are set aside, unreferenced and temporary files removed.
  // Returns the number of messages waiting. Call once, before start().
  Result<std::size_t> open();

  // Starts the worker threads. Call once.
  void start();

  // Stops the workers: each finishes the delivery it is in, then ends.
  // Messages stay in the folder for the next open(). Idempotent.
  void stop();

  // Writes the message `data` for `rcpts` (at least one, each with one "@")
  // from `from` to the folder, durably, and schedules its first attempt at
  // once. Returns the queue ID. Errors (nothing is kept then): too many
  // recipients, or the write's error. Thread-safe.
  Result<std::string> enqueue(const std::string& from, const std::vector<std::string>& rcpts, std::string_view data);

  // Messages in the queue (not yet done).
  std::size_t size() const;

  // For tests: waits until the queue is empty or `timeout` passed; true
  // when empty.
  bool waitUntilEmpty(std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    QueueEnvelope env;
    bool busy = false;  // a worker has it
  };

  void workerLoop();
  // One pass over a claimed message: the due deliveries, then the due
  // bounces; `env` is updated and written back.
  void process(QueueEnvelope& env);
  void deliverDue(QueueEnvelope& env, std::string_view data, int64_t now);
  void bounceDue(QueueEnvelope& env, std::string_view data, int64_t now);
  Status writeEnvelope(const QueueEnvelope& env);
  void removeFiles(const std::string& id);
  // The wait after the n-th failed attempt (n >= 1).
  std::chrono::seconds retryAfter(int attempts) const;
  std::string emlPath(const std::string& id) const;
  std::string envelopePath(const std::string& id) const;

  const QueueSettings settings_;
  const BounceSink bounce_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_
  std::vector<std::thread> workers_;
};

// The earliest time any recipient of `env` is due (Unix seconds), or
// INT64_MAX when none is.
int64_t dueTime(const QueueEnvelope& env);

// Reads every envelope of the queue folder without changing anything (for
// `mail_server -queue`), oldest first; damaged files are counted in
// `damaged`.
Result<std::vector<QueueEnvelope>> readQueue(const std::string& dir, std::size_t& damaged);

// The listing `mail_server -queue` prints: per message its ID, age and
// sender, and each recipient not yet done with its state, attempts, next
// try and last reply. `now` in Unix seconds.
std::string formatQueue(const std::vector<QueueEnvelope>& envs, int64_t now);

}  // namespace pw::smtp
