// The engine's table of RPC links to the user's other devices through their
// device rooms: at most one open link per device, handed out again while it
// is open; a growing cool-down per device after failed dials; links and
// cool-downs forgotten after a wake, a reachable network, a credentials
// change or a sign-out (run_resets).
//
// Shared (std::shared_ptr); every method is safe from any task. Each map has
// its own lock, held for one map operation and never across a wait; dials to
// one device run one after another, dials to different devices in parallel.
// Tasks started by the table hold only a weak reference to it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/watch.hpp"
#include "rpc/client.hpp"
#include "rpc/device_room/access_token.hpp"

namespace tessarin::rpc::device_room {

// One live link: its client, the reason it closed (empty while open) and
// its link task. Releasing the last reference stops the task, and with it
// every call still open on the client ("connection closed").
class PeerLink {
public:
  PeerLink(std::shared_ptr<Client> client, rt::WatchReceiver<std::optional<std::string>> closed,
           rt::JoinHandle<void> task);
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  const std::shared_ptr<Client>& client() const { return client_; }
  bool is_closed() const;
  // A receiver of the closed slot: empty while open, then the reason.
  rt::WatchReceiver<std::optional<std::string>> closed_receiver() const { return closed_; }

private:
  std::shared_ptr<Client> client_;
  rt::WatchReceiver<std::optional<std::string>> closed_;
  rt::JoinHandle<void> task_;
};

struct DialCooldown {
  std::optional<rt::Instant> last_failure;
  std::optional<rt::Instant> retry_not_before;
  std::uint32_t failures = 0;
};

struct PeerLinksOptions {
  std::string relay_base{};
  std::shared_ptr<AccessTokenSource> tokens{};
  // Whether a device id is offline now (no recent presence); may be empty.
  std::function<bool(std::string_view device_id)> is_offline{};
  std::reference_wrapper<const rt::Clock> clock;
  rt::Duration readiness_limit = std::chrono::seconds(10);
  // The call that proves a fresh link reaches the other engine: one that
  // engine answers at once, from its own method table.
  std::string readiness_method{};
  json::Value readiness_params{};
  rt::Duration cooldown_base = std::chrono::seconds(5);
  rt::Duration cooldown_cap = std::chrono::seconds(60);
};

class PeerLinks : public std::enable_shared_from_this<PeerLinks> {
public:
  static std::shared_ptr<PeerLinks> create(rt::Executor executor, PeerLinksOptions options);
  PeerLinks(const PeerLinks&) = delete;
  PeerLinks& operator=(const PeerLinks&) = delete;

  // A client linked to `device_id` through its room: the cached link when
  // one is open, else a new dial (three attempts, proved by a readiness
  // call). Every failure is a Transport error.
  rt::Awaitable<RpcResult<std::shared_ptr<Client>>> dial_via_device_room(std::string device_id);

  std::shared_ptr<PeerLink> cached_link(std::string_view device_id);
  // Drops the cached link to `device_id` (a call over it looked broken).
  void evict(std::string_view device_id);

  void record_failure(std::string_view device_id);
  std::optional<rt::Duration> cooldown_remaining(std::string_view device_id);
  // Forgets the device's failures (it was heard alive).
  void clear_cooldown(std::string_view device_id);

  bool signed_out() const { return signed_out_.load(); }
  // The reset task: runs until the table is gone or a broadcast closes.
  static rt::Awaitable<void> run_resets(std::weak_ptr<PeerLinks> table);

private:
  PeerLinks(rt::Executor executor, PeerLinksOptions options);
  rt::Awaitable<RpcResult<std::shared_ptr<PeerLink>>> dial_attempt(const std::string& device_id);
  void insert_link(const std::string& device_id, std::shared_ptr<PeerLink> link);
  static rt::Awaitable<void> evict_on_close(std::string device_id, std::shared_ptr<PeerLink> link,
                                            std::weak_ptr<PeerLinks> table);
  void clear_links();
  void clear_cooldowns();

  rt::Executor executor_;
  PeerLinksOptions options_;
  std::atomic<bool> signed_out_{false};
  std::mutex links_mutex_;
  std::map<std::string, std::shared_ptr<PeerLink>, std::less<>> links_;
  std::mutex cooldowns_mutex_;
  std::map<std::string, DialCooldown, std::less<>> cooldowns_;
  std::mutex dial_locks_mutex_;
  std::map<std::string, std::shared_ptr<rt::AsyncMutex>, std::less<>> dial_locks_;
};

}  // namespace tessarin::rpc::device_room
