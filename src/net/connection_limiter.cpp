/*
 * Counts connections per address group and in total under one mutex, and hands out a Slot for each
 * admitted connection. tryAcquire first takes the parent limiter's slot, then counts here through
 * admit. On a refusal it decides under the lock whether to log, and writes the warning only after
 * the lock is released. A Slot holds its limiter and the parent's Slot, so destroying it returns
 * this limiter's counts first and the parent's after. Warnings are rate-limited by timestamps kept
 * per group, plus one timestamp for the total.
 */
#include "net/connection_limiter.h"

#include "base/log.h"

namespace pw::net {

namespace {

// How often one address group (or the total) may be warned about.
constexpr auto kWarnInterval = std::chrono::minutes(1);

}  // namespace

std::shared_ptr<ConnectionLimiter> ConnectionLimiter::create(std::string service, ConnectionLimits limits,
                                                             std::shared_ptr<ConnectionLimiter> parent) {
  return std::make_shared<ConnectionLimiter>(std::move(service), limits, std::move(parent));
}

ConnectionLimiter::ConnectionLimiter(std::string service, ConnectionLimits limits,
                                     std::shared_ptr<ConnectionLimiter> parent)
    : service_(std::move(service)), limits_(limits), parent_(std::move(parent)) {}

ConnectionLimiter::Slot::Slot(std::shared_ptr<ConnectionLimiter> owner, std::optional<AddressGroup> group,
                              std::unique_ptr<Slot> parent)
    : owner_(std::move(owner)), group_(std::move(group)), parent_(std::move(parent)) {}

// Gives back what this slot held before taking over the other's. The other slot is left with no
// owner, so its destructor gives nothing back.
ConnectionLimiter::Slot& ConnectionLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    group_ = std::move(other.group_);
    parent_ = std::move(other.parent_);
  }
  return *this;
}

ConnectionLimiter::Slot::~Slot() { release(); }

void ConnectionLimiter::Slot::release() {
  // A moved-from slot has no owner and gives nothing back.
  if (owner_) owner_->release(group_);
  // Resetting owner_ makes a later release() by the destructor a no-op; resetting parent_ then
  // destroys the parent's Slot, which returns the parent limiter's count after this one's.
  owner_.reset();
  parent_.reset();
}

std::optional<ConnectionLimiter::Slot> ConnectionLimiter::tryAcquire(std::string_view peer) {
  std::unique_ptr<Slot> parentSlot;
  if (parent_) {
    auto p = parent_->tryAcquire(peer);
    if (!p) return std::nullopt;
    // The parent's slot is taken before this limiter counts, so a refusal here must give it back;
    // holding it in a unique_ptr does that on every return path.
    parentSlot = std::make_unique<Slot>(std::move(*p));
  }
  const std::optional<AddressGroup> group = addressGroup(peer);
  Refusal refused;
  bool logIt = false;
  {
    std::lock_guard lock(mu_);
    refused = admit(group);
    // The warning decision reads and updates the timestamps, so it stays under mu_ together with
    // the count.
    if (refused != Refusal::None) logIt = shouldWarn(refused, group, Clock::now());
  }
  if (refused != Refusal::None) {
    if (logIt) warn(refused, peer, group);
    return std::nullopt;  // the parent's slot goes back with parentSlot
  }
  return Slot(shared_from_this(), group, std::move(parentSlot));
}

ConnectionLimiter::Refusal ConnectionLimiter::admit(const std::optional<AddressGroup>& group) {
  // The total is checked first, so when both limits are full the refusal reads as Total. A refusal
  // changes no count.
  if (limits_.total > 0 && total_ >= limits_.total) return Refusal::Total;
  if (group) {
    auto it = perGroup_.find(*group);
    if (it == perGroup_.end()) {
      // A group with no entry holds nothing yet and starts at 1; e.g. with perAddress 2 the first
      // connection makes 1, the second 2, and the third is refused.
      perGroup_.emplace(*group, 1);
    } else if (limits_.perAddress > 0 && it->second >= limits_.perAddress) {
      return Refusal::PerAddress;
    } else {
      ++it->second;
    }
  }
  ++total_;
  return Refusal::None;
}

void ConnectionLimiter::release(const std::optional<AddressGroup>& group) {
  std::lock_guard lock(mu_);
  // The guards stop a stray release from wrapping the unsigned counts. A group that reaches zero
  // is erased, so perGroup_ holds only groups with open connections.
  if (total_ > 0) --total_;
  if (!group) return;
  auto it = perGroup_.find(*group);
  if (it == perGroup_.end()) return;
  if (--it->second == 0) perGroup_.erase(it);
}

bool ConnectionLimiter::shouldWarn(Refusal why, const std::optional<AddressGroup>& group, Clock::time_point now) {
  // Total refusals and peers with no group share one timestamp; e.g. refusals at 0:00, 0:30 and
  // 1:00 log at 0:00 and 1:00 only.
  if (why == Refusal::Total || !group) {
    if (totalWarned_ && now - *totalWarned_ < kWarnInterval) return false;
    totalWarned_ = now;
    return true;
  }
  if (auto it = warned_.find(*group); it != warned_.end()) {
    if (now - it->second < kWarnInterval) return false;
    it->second = now;
    return true;
  }
  // When the record is full, entries older than the interval are dropped; if it is still full, the
  // refusal goes unlogged instead of growing the map.
  if (warned_.size() >= kMaxWarnedGroups) {
    std::erase_if(warned_, [now](const auto& entry) { return now - entry.second >= kWarnInterval; });
    if (warned_.size() >= kMaxWarnedGroups) return false;
  }
  warned_.emplace(*group, now);
  return true;
}

void ConnectionLimiter::warn(Refusal why, std::string_view peer, const std::optional<AddressGroup>& group) const {
  if (why == Refusal::Total) {
    LOG("警告: 连接总数已达上限 {}，拒绝来自 {} 的新连接", limits_.total, peer);
    return;
  }
  LOG("警告: [{}] 来自 {} 的连接数已达上限 {}，拒绝新连接", service_, group ? group->text() : std::string(peer),
      limits_.perAddress);
}

std::size_t ConnectionLimiter::active() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t ConnectionLimiter::activeFrom(std::string_view peer) const {
  // A peer that yields no group is never counted per group, so it reports 0 without taking the
  // lock.
  const auto group = addressGroup(peer);
  if (!group) return 0;
  std::lock_guard lock(mu_);
  auto it = perGroup_.find(*group);
  return it == perGroup_.end() ? 0 : it->second;
}

}  // namespace pw::net
