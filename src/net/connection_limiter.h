// How many connections a service holds at once, per client address and in
// all: the one place where every listener counts them.
//
// A client address counts in its group (address_group.h): an IPv4 address
// alone, an IPv6 address with the rest of its /64.
//
// A connection is admitted with a Slot, which it holds until it ends; the
// Slot gives its counts back when destroyed. A limiter may have a parent
// (the process's total, shared by every service): an admission then takes a
// slot of the parent too, and is refused when either is full. A refusal logs
// a warning line, at most once a minute per address group (the total's: at
// most once a minute).
//
// Memory: one entry per address group that holds a connection right now, so
// never more entries than open connections; the record of recent warnings
// holds at most kMaxWarnedGroups entries.
//
// Thread-safe. The lock is held only while counting, never while logging;
// a Slot keeps its limiter alive, so connections may outlive their listener.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/address_group.h"

namespace pw::net {

struct ConnectionLimits {
  std::size_t perAddress = 0;  // connections one address group may hold; 0: no limit
  std::size_t total = 0;       // connections in all; 0: no limit
};

// Records of recent warnings kept per limiter: past that many address groups
// warned about within a minute, further ones are not logged.
inline constexpr std::size_t kMaxWarnedGroups = 4096;

class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
 public:
  // `service` names the limiter in its warnings ("SMTP").
  static std::shared_ptr<ConnectionLimiter> create(std::string service, ConnectionLimits limits,
                                                   std::shared_ptr<ConnectionLimiter> parent = nullptr);

  // One admitted connection's place; move-only, gives it back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class ConnectionLimiter;
    Slot(std::shared_ptr<ConnectionLimiter> owner, std::optional<AddressGroup> group, std::unique_ptr<Slot> parent);
    void release();

    std::shared_ptr<ConnectionLimiter> owner_;
    std::optional<AddressGroup> group_;
    std::unique_ptr<Slot> parent_;
  };

  // A slot for a connection from `peer` (an address as addressGroup() takes
  // it; one that is no IP address counts in the total only), or nullopt when
  // this limiter or its parent is full.
  std::optional<Slot> tryAcquire(std::string_view peer);

  const ConnectionLimits& limits() const { return limits_; }
  // Connections held now: in all, and by the group of `peer`.
  std::size_t active() const;
  std::size_t activeFrom(std::string_view peer) const;

  ConnectionLimiter(std::string service, ConnectionLimits limits, std::shared_ptr<ConnectionLimiter> parent);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Refusal { None, PerAddress, Total };

  // Counts the connection in; under mu_. Says which limit refused it.
  Refusal admit(const std::optional<AddressGroup>& group);
  void release(const std::optional<AddressGroup>& group);
  // Whether a refusal is to be logged now (and records it); under mu_.
  bool shouldWarn(Refusal why, const std::optional<AddressGroup>& group, Clock::time_point now);
  void warn(Refusal why, std::string_view peer, const std::optional<AddressGroup>& group) const;

  const std::string service_;
  const ConnectionLimits limits_;
  const std::shared_ptr<ConnectionLimiter> parent_;

  mutable std::mutex mu_;
  std::size_t total_ = 0;
  std::unordered_map<AddressGroup, std::size_t, AddressGroupHash> perGroup_;
  std::unordered_map<AddressGroup, Clock::time_point, AddressGroupHash> warned_;
  std::optional<Clock::time_point> totalWarned_;
};

}  // namespace pw::net
