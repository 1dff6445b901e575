/*
 * Keeps outbound mail on disk as a message file ("<id>.eml") and an envelope file
 * ("<id>.envelope") that holds each recipient's state. open() reloads the folder and clears out
 * interrupted or broken files. enqueue() writes both files before the message is held in memory.
 * Worker threads take the entry whose next recipient is due soonest, deliver to the due recipients
 * grouped by domain, send one bounce to the sender for failed or expired ones, and delete the
 * files once every recipient is done. The map entries_ is guarded by mu_, and an entry's busy flag
 * lets one worker process it without the lock.
 */
#include "smtp/client/outbound_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <random>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "smtp/client/bounce.h"

namespace pw::smtp {

namespace {

using SysClock = std::chrono::system_clock;

constexpr std::string_view kEml = ".eml";
constexpr std::string_view kEnvelope = ".envelope";
constexpr std::string_view kDamaged = ".damaged";

// Wall-clock seconds, the unit of every time stored in an envelope.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(SysClock::now().time_since_epoch()).count();
}

std::string rfc3339(int64_t unix) { return formatRFC3339(Time::local(unix)); }

// Time-ordered and unique: the queued second in hexadecimal, then 16 random
// hexadecimal digits.
std::string newQueueId(int64_t now) {
  // Dashes are removed so that 16 hexadecimal digits can be taken from the UUID.
  std::string random = newUUIDv4();
  random.erase(std::remove(random.begin(), random.end(), '-'), random.end());
  // {:010x} pads the second to 10 digits (1 gives "0000000001"), so ids of different seconds sort
  // by time.
  return fmt::format("{:010x}{}", now, random.substr(0, 16));
}

std::string senderDomainOf(const std::string& from, const std::string& fallback) {
  const auto at = from.rfind('@');
  return at == std::string::npos || at + 1 == from.size() ? fallback : from.substr(at + 1);
}

std::string joinPath(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// Moves `path` aside as "<path>.damaged" (with a suffix when taken).
std::string setAside(const std::string& path) {
  // renameNoReplace does not overwrite, so this tries ".damaged", then "-1" to "-98". When all of
  // these fail it returns an empty string.
  std::string target = path + std::string(kDamaged);
  for (int i = 1; i < 100; ++i) {
    if (fs::renameNoReplace(path, target)) return target;
    target = fmt::format("{}{}-{}", path, kDamaged, i);
  }
  return {};
}

// Read with a size cap. The id check rejects an envelope whose contents name a different message
// than its file name.
Result<QueueEnvelope> readEnvelope(const std::string& dir, const std::string& id) {
  auto text = fs::readFile(joinPath(dir, id + std::string(kEnvelope)), kMaxEnvelopeFile);
  if (!text) return fail(std::move(text).error());
  auto env = parseEnvelope(*text);
  if (!env) return env;
  if (env->id != id) return fail("envelope: its id does not match its file name");
  return env;
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

// INT64_MAX when every recipient is done, so workerLoop never picks such an entry.
int64_t dueTime(const QueueEnvelope& env) {
  int64_t due = INT64_MAX;
  for (const auto& r : env.rcpts) {
    if (!r.done()) due = std::min(due, r.nextTry);
  }
  return due;
}

OutboundQueue::OutboundQueue(QueueSettings settings, BounceSink bounce)
    : settings_(std::move(settings)), bounce_(std::move(bounce)) {}

OutboundQueue::~OutboundQueue() { stop(); }

std::string OutboundQueue::emlPath(const std::string& id) const {
  return joinPath(settings_.dir, id + std::string(kEml));
}
std::string OutboundQueue::envelopePath(const std::string& id) const {
  return joinPath(settings_.dir, id + std::string(kEnvelope));
}

// attempts 0 counts as 1. With intervals {1m, 5m, 30m}, attempt 2 waits 5m and attempt 7 the last,
// 30m.
std::chrono::seconds OutboundQueue::retryAfter(int attempts) const {
  const auto& iv = settings_.retryIntervals;
  if (iv.empty()) return std::chrono::minutes(1);
  const auto i = static_cast<std::size_t>(std::max(attempts, 1) - 1);
  return iv[std::min(i, iv.size() - 1)];
}

// Replaces entries_ as a whole, so anything enqueued before open() is no longer held in memory. It
// returns the number of messages still waiting.
Result<std::size_t> OutboundQueue::open() {
  if (auto made = fs::mkdirs(settings_.dir); !made) return fail(std::move(made).error());
  auto names = fs::listDir(settings_.dir);
  if (!names) return fail(std::move(names).error());
  std::vector<std::string> ids;
  std::vector<std::string> emls;
  for (const auto& name : *names) {
    // Temporary names are checked first, so a half-written envelope is never parsed.
    if (name.find(fs::kTempInfix) != std::string::npos) {
      // A write that a crash interrupted: never referenced.
      (void)fs::removeFile(joinPath(settings_.dir, name));
    } else if (endsWith(name, kEnvelope)) {
      ids.push_back(name.substr(0, name.size() - kEnvelope.size()));
    } else if (endsWith(name, kEml)) {
      emls.push_back(name.substr(0, name.size() - kEml.size()));
    }
  }
  std::map<std::string, Entry> loaded;
  for (const auto& id : ids) {
    auto env = readEnvelope(settings_.dir, id);
    // A readable envelope without its message counts as damaged.
    if (env && !fs::fileExists(emlPath(id))) env = fail("its message file is missing");
    if (!env) {
      const std::string aside = setAside(envelopePath(id));
      // The message is moved aside too; left in place, it would be deleted below once its envelope
      // is gone.
      if (fs::fileExists(emlPath(id))) (void)setAside(emlPath(id));
      LOG("[SMTP中继] 错误: 发送队列信封文件损坏: {}: {}，已移至 {}", envelopePath(id), env.error(), aside);
      continue;
    }
    if (env->done()) {
      removeFiles(id);
      continue;
    }
    loaded[id] = Entry{std::move(*env), false};
  }
  // An eml whose envelope still exists is kept, for instance one that could not be set aside.
  for (const auto& id : emls) {
    // A message whose envelope was never written was never acknowledged.
    if (!loaded.count(id) && !fs::fileExists(envelopePath(id))) (void)fs::removeFile(emlPath(id));
  }
  std::lock_guard lock(mu_);
  entries_ = std::move(loaded);
  LOG("[SMTP中继] 发送队列已载入: {} 封邮件等待发送 (目录 {})", entries_.size(), settings_.dir);
  return entries_.size();
}

void OutboundQueue::start() {
  // At least one worker, even when settings_.workers is 0.
  const std::size_t n = std::max<std::size_t>(settings_.workers, 1);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { workerLoop(); });
}

void OutboundQueue::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a worker cannot test the flag and then miss the wake-up. A worker inside
    // process() finishes that message first.
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

std::size_t OutboundQueue::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool OutboundQueue::waitUntilEmpty(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Workers notify cv_ after every entry they finish, which is what ends this wait.
  return cv_.wait_for(lock, timeout, [this] { return entries_.empty(); });
}

Status OutboundQueue::writeEnvelope(const QueueEnvelope& env) {
  return fs::writeFileAtomic(envelopePath(env.id), encodeEnvelope(env));
}

void OutboundQueue::removeFiles(const std::string& id) {
  // The envelope first: a crash between leaves an unreferenced message,
  // which the next open() removes.
  (void)fs::removeFile(envelopePath(id));
  (void)fs::removeFile(emlPath(id));
}

Result<std::string> OutboundQueue::enqueue(const std::string& from, const std::vector<std::string>& rcpts,
                                           std::string_view data) {
  // A message must have at least one recipient and at most kMaxQueuedRecipients.
  if (rcpts.empty() || rcpts.size() > kMaxQueuedRecipients) {
    return failf("发送队列: 收件人数量 {} 超出范围", rcpts.size());
  }
  const int64_t now = unixNow();
  QueueEnvelope env;
  env.id = newQueueId(now);
  env.from = from;
  env.created = now;
  // Each recipient starts pending, with no attempts, and due at once.
  for (const auto& r : rcpts) env.rcpts.push_back({r, RecipientState::Pending, 0, now, {}});
  // The message before its envelope, each flushed with its folder: once the
  // envelope is on disk, everything it refers to is.
  if (auto w = fs::writeFileAtomic(emlPath(env.id), data); !w) return fail(std::move(w).error());
  if (auto w = writeEnvelope(env); !w) {
    (void)fs::removeFile(emlPath(env.id));
    return fail(std::move(w).error());
  }
  LOG("[SMTP中继] 邮件已加入发送队列: ID={}, 发件人={}, 收件人={}, 大小={}字节", env.id, from, goList(rcpts),
      data.size());
  // Copied before env is moved into the map.
  std::string id = env.id;
  {
    std::lock_guard lock(mu_);
    entries_[id] = Entry{std::move(env), false};
  }
  // All: a waitUntilEmpty caller on the same condition must not take the
  // wake-up meant for a worker.
  cv_.notify_all();
  return id;
}

void OutboundQueue::workerLoop() {
  std::unique_lock lock(mu_);
  // Each pass picks the non-busy entry due soonest; on a tie the first in id order wins.
  while (!stopping_) {
    const int64_t now = unixNow();
    Entry* next = nullptr;
    int64_t earliest = INT64_MAX;
    for (auto& [id, e] : entries_) {
      if (e.busy) continue;
      const int64_t due = dueTime(e.env);
      if (due < earliest) {
        earliest = due;
        next = &e;
      }
    }
    // No entry is free (all busy or none left), or the soonest is still in the future. A new
    // enqueue or a finished entry also wakes the wait.
    if (next == nullptr || earliest > now) {
      if (next == nullptr) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, SysClock::time_point(std::chrono::seconds(earliest)));
      }
      continue;
    }
    next->busy = true;
    // A copy is processed without the lock; other workers skip the entry while busy is set.
    QueueEnvelope env = next->env;
    lock.unlock();
    process(env);
    lock.lock();
    // Only this worker touches the entry while it is busy.
    auto it = entries_.find(env.id);
    // A finished entry leaves memory here; process() has already removed its files.
    if (env.done()) {
      entries_.erase(it);
    } else {
      it->second.env = std::move(env);
      it->second.busy = false;
    }
    cv_.notify_all();  // another worker may now take it, and waitUntilEmpty may be done
  }
}

void OutboundQueue::process(QueueEnvelope& env) {
  const int64_t now = unixNow();
  std::string data;
  // The message is read fresh on each pass, capped at kMaxQueuedMessage.
  if (auto read = fs::readFile(emlPath(env.id), kMaxQueuedMessage); read) {
    data = std::move(*read);
  } else {
    // Deliveries are deferred (and so expire in time); a bounce goes
    // without the original's header.
    LOG("[SMTP中继] 错误: 无法读取队列中的邮件: ID={}: {}", env.id, read.error());
    for (auto& r : env.rcpts) {
      // Same rules as a temporary failure in deliverDue: each due recipient uses up an attempt,
      // and expires once its next try would pass its lifetime.
      if (r.state != RecipientState::Pending || r.nextTry > now) continue;
      ++r.attempts;
      r.lastReply = keptReply(read.error().text());
      r.nextTry = now + retryAfter(r.attempts).count();
      if (r.nextTry >= env.created + settings_.lifetime.count()) {
        r.state = RecipientState::Expired;
        r.nextTry = now;
      }
    }
    if (auto w = writeEnvelope(env); !w) LOG("[SMTP中继] 错误: 无法更新发送队列文件: ID={}: {}", env.id, w.error());
    // The bounce goes out without the original message.
    bounceDue(env, {}, now);
    return;
  }
  deliverDue(env, data, now);
  bounceDue(env, data, now);
  // Checked after bounceDue, since bounced recipients can complete the message.
  if (env.done()) {
    removeFiles(env.id);
    LOG("[SMTP中继] 邮件已移出发送队列: ID={}", env.id);
  }
}

void OutboundQueue::deliverDue(QueueEnvelope& env, std::string_view data, int64_t now) {
  // Lifetime counts from the time the message was queued, not from its last attempt.
  const int64_t expiry = env.created + settings_.lifetime.count();
  // Due recipients by domain, in their order.
  std::map<std::string, std::vector<std::size_t>> byDomain;
  std::size_t tried = 0;
  bool changed = false;
  for (std::size_t i = 0; i < env.rcpts.size(); ++i) {
    auto& r = env.rcpts[i];
    if (r.state != RecipientState::Pending || r.nextTry > now) continue;
    // Only recipients already tried expire here, so each recipient gets at least one attempt even
    // when it is first due after its lifetime.
    if (now >= expiry && r.attempts > 0) {
      // Waited out its lifetime (say, while the server was down).
      r.state = RecipientState::Expired;
      r.nextTry = now;
      changed = true;
      LOG("[SMTP中继] 警告: 邮件在发送队列中过期: ID={}, 收件人={}, 最后回复={}", env.id, r.address, r.lastReply);
      continue;
    }
    // The std::map sends to domains in sorted order; within a domain, recipients keep their
    // envelope order.
    byDomain[recipientDomain(r.address)].push_back(i);
  }
  if (byDomain.empty()) {
    if (changed) {
      if (auto w = writeEnvelope(env); !w) LOG("[SMTP中继] 错误: 无法更新发送队列文件: ID={}: {}", env.id, w.error());
    }
    return;
  }

  std::vector<std::string> dueList;
  for (const auto& [domain, idx] : byDomain) {
    for (auto i : idx) dueList.push_back(env.rcpts[i].address);
  }
  LOG("[SMTP] 本地SMTP中继：从 {} 发送到 {}", env.from, goList(dueList));
  const std::string senderDomain = senderDomainOf(env.from, settings_.hostName);
  std::size_t delivered = 0;
  for (const auto& [domain, idx] : byDomain) {
    std::vector<std::string> addrs;
    for (auto i : idx) addrs.push_back(env.rcpts[i].address);
    // outcomes[k] is read as the result for addrs[k], the recipient at idx[k].
    const auto outcomes = deliverToDomain(env.from, addrs, domain, data, senderDomain, settings_.relay);
    for (std::size_t k = 0; k < idx.size(); ++k) {
      auto& r = env.rcpts[idx[k]];
      const auto& o = outcomes[k];
      ++tried;
      ++r.attempts;
      r.lastReply = keptReply(o.reply);
      switch (o.kind) {
        case RecipientOutcome::Kind::Delivered:
          r.state = RecipientState::Delivered;
          ++delivered;
          break;
        case RecipientOutcome::Kind::Permanent:
          r.state = RecipientState::Failed;
          // nextTry = now makes bounceDue, called next in process(), pick the recipient up in the
          // same pass.
          r.nextTry = now;
          LOG("[SMTP中继] 警告: 邮件投递永久失败: ID={}, 收件人={}, 远程回复={}", env.id, r.address, r.lastReply);
          break;
        case RecipientOutcome::Kind::Temporary: {
          const int64_t next = now + retryAfter(r.attempts).count();
          // Created at 0 with a lifetime of 432000 s, a failure at 430000 with a 3600 s interval
          // gives 433600, so the recipient expires now rather than being retried after its
          // lifetime.
          if (next >= expiry) {
            r.state = RecipientState::Expired;
            r.nextTry = now;
            LOG("[SMTP中继] 警告: 邮件在发送队列中过期: ID={}, 收件人={}, 最后回复={}", env.id, r.address, r.lastReply);
          } else {
            r.nextTry = next;
            LOG("[SMTP中继] 邮件延迟投递: ID={}, 收件人={}, 远程回复={}, 下次尝试={}", env.id, r.address, r.lastReply,
                rfc3339(next));
          }
          break;
        }
      }
    }
  }
  if (delivered > 0) LOG("[SMTP中继] 成功发送到 {}/{} 个收件人", delivered, tried);
  // What was delivered must be on disk before anything else happens, so
  // that a restart does not send it again.
  if (auto w = writeEnvelope(env); !w) LOG("[SMTP中继] 错误: 无法更新发送队列文件: ID={}: {}", env.id, w.error());
}

void OutboundQueue::bounceDue(QueueEnvelope& env, std::string_view data, int64_t now) {
  // Every failed or expired recipient that is due goes into a single bounce.
  std::vector<QueuedRecipient*> due;
  for (auto& r : env.rcpts) {
    if ((r.state == RecipientState::Failed || r.state == RecipientState::Expired) && r.nextTry <= now) {
      due.push_back(&r);
    }
  }
  if (due.empty()) return;
  // Such recipients are marked Bounced without anything being sent, so the message can still leave
  // the queue.
  if (env.from.empty()) {
    // A message without a sender is itself a bounce: never bounce a bounce.
    for (auto* r : due) {
      r->state = RecipientState::Bounced;
      LOG("[SMTP中继] 警告: 无发件人的邮件无法投递，不发送退信: ID={}, 收件人={}", env.id, r->address);
    }
  } else {
    BounceInput in;
    in.sender = env.from;
    in.queueId = env.id;
    in.arrival = Time::local(env.created);
    in.now = Time::local(now);
    in.hostName = settings_.hostName;
    in.original = data;
    for (auto* r : due) in.rcpts.push_back({r->address, r->state == RecipientState::Expired, r->lastReply});
    // A missing sink counts as a failed send, so these recipients are retried like any other.
    if (auto sent = bounce_ ? bounce_(env.from, makeBounce(in)) : Status(fail("no bounce sink")); !sent) {
      LOG("[SMTP中继] 错误: 退信无法投递给发件人 {}: ID={}: {}", env.from, env.id, sent.error());
      // The state stays Failed or Expired; only nextTry moves, by the first retry interval.
      for (auto* r : due) r->nextTry = now + retryAfter(1).count();
    } else {
      for (auto* r : due) {
        r->state = RecipientState::Bounced;
        LOG("[SMTP中继] 已退信: ID={}, 发件人={}, 收件人={}, 原因={}", env.id, env.from, r->address, r->lastReply);
      }
    }
  }
  if (env.done()) return;  // the files go now
  if (auto w = writeEnvelope(env); !w) LOG("[SMTP中继] 错误: 无法更新发送队列文件: ID={}: {}", env.id, w.error());
}

Result<std::vector<QueueEnvelope>> readQueue(const std::string& dir, std::size_t& damaged) {
  // Reads the folder directly, without an OutboundQueue. damaged counts the envelopes that could
  // not be read or did not match their file name.
  damaged = 0;
  std::vector<QueueEnvelope> out;
  // A folder that does not exist yet gives an empty list, not an error.
  if (!fs::fileExists(dir)) return out;
  auto names = fs::listDir(dir);
  if (!names) return fail(std::move(names).error());
  for (const auto& name : *names) {
    if (!endsWith(name, kEnvelope) || name.find(fs::kTempInfix) != std::string::npos) continue;
    auto env = readEnvelope(dir, name.substr(0, name.size() - kEnvelope.size()));
    if (!env) {
      ++damaged;
      continue;
    }
    if (!env->done()) out.push_back(std::move(*env));
  }
  // Oldest first; messages queued in the same second are ordered by id.
  std::sort(out.begin(), out.end(), [](const QueueEnvelope& a, const QueueEnvelope& b) {
    return a.created != b.created ? a.created < b.created : a.id < b.id;
  });
  return out;
}

std::string formatQueue(const std::vector<QueueEnvelope>& envs, int64_t now) {
  if (envs.empty()) return "发送队列为空\n";
  std::string out = fmt::format("发送队列中有 {} 封邮件\n", envs.size());
  for (const auto& env : envs) {
    out += fmt::format("\nID={} 已等待={} 发件人={} 加入时间={}\n", env.id,
                       goDuration(std::chrono::seconds(std::max<int64_t>(now - env.created, 0))),
                       env.from.empty() ? "<>" : env.from, rfc3339(env.created));
    for (const auto& r : env.rcpts) {
      if (r.done()) continue;
      // Done recipients are skipped above, so any state other than Pending here means awaiting a
      // bounce.
      const char* state = r.state == RecipientState::Pending ? "待发送" : "待退信";
      out += fmt::format("  {} 状态={} 尝试次数={} 下次尝试={} 最后回复={}\n", r.address, state, r.attempts,
                         rfc3339(r.nextTry), r.lastReply.empty() ? "-" : r.lastReply);
    }
  }
  return out;
}

}  // namespace pw::smtp
