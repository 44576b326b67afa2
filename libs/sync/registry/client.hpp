// The registry room client: `RegistryClient::join` starts the one task
// (`run_registry_client`) that keeps the account's registry replica in step
// with its room. It dials, says hello with the replica's cursor, applies
// the room's state and row broadcasts, pushes the replica's unsent batches
// (a batch leaves the replica only on its ack; a link end makes every
// batch unsent again), relays this device's presence beats and records the
// others', probes a quiet link, and after every failure redials after a
// back-off of 250 ms doubling to 16 s, cut short by the wake and reachable
// notices.
//
// The handle is shared; every member is safe from any thread. The task
// reaches the replica only through `with_replica`, for short steps that
// never wait. Timeouts run on the given clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/broadcast.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/nudge.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/watch.hpp"
#include "doc/registry/doc.hpp"
#include "sync/chat/room_socket.hpp"
#include "sync/registry/http_fallback.hpp"
#include "sync/registry/presence.hpp"

namespace tessarin::sync::registry_room {

// The byte on the client's event stream.
namespace event {
inline constexpr std::uint8_t connected = 0;
inline constexpr std::uint8_t disconnected = 1;
inline constexpr std::uint8_t replica_changed = 2;
inline constexpr std::uint8_t presence_changed = 3;
}  // namespace event

// Written by the client task, read by its owner without a lock (the fields
// may be a moment apart); the last error under its own lock.
struct RegistryClientStatus {
  std::atomic<bool> connected{false};
  std::atomic<bool> ever_connected{false};
  std::atomic<bool> synced{false};  // a full state was applied; never cleared
  std::atomic<std::int64_t> last_heard_at_ms{0};
  std::atomic<std::int64_t> last_pushed_at_ms{0};
  std::atomic<std::int64_t> last_ack_at_ms{0};
  std::atomic<std::int64_t> retry_at_ms{0};
  std::atomic<std::uint64_t> dial_attempts{0};
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::uint64_t> probes_sent{0};
  std::atomic<std::uint64_t> full_states{0};
  std::atomic<std::uint64_t> disconnects{0};
  std::atomic<std::uint64_t> rejected_frames{0};

  void set_last_error(std::optional<std::string> text);
  std::optional<std::string> last_error() const;

private:
  mutable std::mutex error_mutex_;
  std::optional<std::string> last_error_;
};

// The client's figures as the sync status reports them.
struct RegistryStats {
  std::uint64_t last_pushed_ms = 0;
  std::uint64_t last_ack_ms = 0;
  std::uint64_t rejoins = 0;
  std::uint64_t probes = 0;
  std::uint64_t full_resyncs = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t rejected = 0;
  bool connected = false;
  bool synced = false;
};

// Runs `f` on the replica under its owner's lock.
using WithReplica = std::function<void(const std::function<void(registry::RegistryDoc&)>& f)>;
using ConnectRegistry = std::function<rt::Awaitable<Result<RoomConnection>>()>;

struct RegistryTimes {
  rt::Duration probe_interval = std::chrono::seconds(900);
  rt::Duration dial_wait = std::chrono::seconds(20);
  rt::Duration state_wait = std::chrono::seconds(15);
  rt::Duration probe_wait = std::chrono::seconds(10);
};

struct RegistryClientOptions {
  std::string device;
  WithReplica replica;
  ConnectRegistry connect;
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
  RegistryTimes times{};
  // With one, the join answers at once and, while the socket is down, each
  // failure starts one run of the fallback (when none is under way): the
  // unsent batches pushed one request each, then a pull after the replica's
  // sequence.
  std::shared_ptr<RegistryHttpFallback> http{};
};

class RegistryClient {
public:
  // Starts the client task and completes with its first outcome: the
  // handle once the first handshake completed, else that attempt's error
  // (the task has then ended).
  static rt::Awaitable<Result<std::shared_ptr<RegistryClient>>> join(RegistryClientOptions options);

  ~RegistryClient();
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  // Non-blocking asks; a second pending one is dropped.
  void nudge() const { push_.nudge(); }
  void probe() const { probe_.nudge(); }
  void redial() const { redial_.nudge(); }
  // Dropped when four beats already wait.
  void queue_presence_beat(std::int64_t now_ms) const { (void)beats_.try_send(now_ms); }

  rt::BroadcastReceiver<std::uint8_t> subscribe_events() const { return events_.subscribe(); }
  const Presence& presence() const noexcept { return *presence_; }
  const RegistryClientStatus& status() const noexcept { return *status_; }
  RegistryStats stats() const;
  bool synced() const noexcept { return status_->synced.load(); }

  // Stops the task and waits for it to end.
  rt::Awaitable<void> close();

  struct Parts;
  explicit RegistryClient(Parts parts);

private:
  rt::NudgeSender push_;
  rt::NudgeSender probe_;
  rt::NudgeSender redial_;
  rt::Sender<std::int64_t> beats_;
  rt::BroadcastSender<std::uint8_t> events_;
  std::shared_ptr<Presence> presence_;
  std::shared_ptr<RegistryClientStatus> status_;
  rt::WatchSender<bool> stop_;
  rt::JoinHandle<void> task_;
};

// The cursor of the hello: none (null) for a replica that never took or
// queued anything, else its server sequence (0 included).
std::optional<std::uint64_t> hello_cursor(const registry::RegistryDoc& doc);

// One connection to the registry room: text frames both ways; the exact
// text "pong" is dropped on the way in.
rt::Awaitable<Result<RoomConnection>> connect_registry_socket(DialAddress address, const rt::Clock& clock);

}  // namespace tessarin::sync::registry_room
