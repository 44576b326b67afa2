// The engine's one voice service: at most one voice session at a time, the
// lease under which a client drives it, its event queue to that client, and
// the preparation attempts. The session's own work (the loop, the
// negotiation, the watchdog) runs in tasks the hub tracks and ends at its
// shutdown.
//
// Shared by reference count among the RPC handlers, the attempt tasks, the
// watchdog and the session loop; safe from any task. The `active` lock is a
// plain lock held only for short reads and writes, never across a wait;
// `publish` and the stops never wait for the event queue.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/voice/voice_events.hpp"
#include "api/voice/voice_records.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"
#include "base/runtime/watch.hpp"
#include "engine/voice/attempt_registry.hpp"
#include "engine/voice/realtime_link.hpp"
#include "engine/voice/voice_chats.hpp"

namespace tessarin::engine::voice {

using MaybeReason = std::optional<VoiceUnavailable>;

inline constexpr std::size_t event_queue_capacity = 32;
inline constexpr auto own_window = std::chrono::seconds(15);
inline constexpr auto lease_window = std::chrono::seconds(15);
inline constexpr auto confirm_window = std::chrono::seconds(30);

struct NegotiationPending {};
struct NegotiationFailed {
  VoiceUnavailable reason = VoiceUnavailable::Protocol;
};
struct NegotiationAnswered {
  std::string negotiation_id;
  std::string answer;
};
using NegotiationAnswer = std::variant<NegotiationPending, NegotiationFailed, NegotiationAnswered>;

struct Negotiation {
  std::string negotiation_id;
  std::string offer;
  rt::WatchSender<NegotiationAnswer> answer{NegotiationPending{}};
};

// The registered session.
struct ActiveVoice {
  api::VoiceLease lease;
  api::VoiceState state;
  std::optional<std::string> host_device_id;
  std::optional<Negotiation> negotiation;
  rt::Instant last_seen{};
  std::optional<rt::Instant> confirm_deadline;
  std::shared_ptr<std::atomic<bool>> negotiated = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t last_sequence = 0;
  bool confirmed = false;
  rt::Instant own_deadline{};
  rt::Sender<api::VoiceEvent> events;
  std::optional<rt::Receiver<api::VoiceEvent>> events_receiver;
  rt::CancellationToken cancel;
  std::shared_ptr<RealtimeLink> link;
  bool owned = false;

  // On an entry already taken out of the hub: cancels the session, lets go
  // of the link and queues the closed event (dropped when the queue is full).
  void shutdown(MaybeReason reason);
};

struct VoiceHubOptions {
  rt::Executor executor;
  std::reference_wrapper<const rt::Clock> clock;
  std::string device_id;
  std::shared_ptr<VoiceChats> chats;
};

class VoiceHub : public std::enable_shared_from_this<VoiceHub> {
public:
  static std::shared_ptr<VoiceHub> create(VoiceHubOptions options);
  VoiceHub(const VoiceHub&) = delete;
  VoiceHub& operator=(const VoiceHub&) = delete;

  MaybeReason check_lease(const api::Lease& lease) const;
  MaybeReason publish(const api::VoiceLease& lease, api::VoiceEvent event);
  MaybeReason stop_session(const api::VoiceLease& lease, MaybeReason reason);
  void stop_chat(std::string_view chat_id);
  // Ends the session, whatever it is (account changes, the engine's stop).
  void stop_all();

  // Runs `fn` on the active entry (null when none) under the lock; `fn`
  // must not wait or call back into the hub.
  template <class F>
  auto with_active(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(active_.get());
  }

  AttemptRegistry& attempts() noexcept { return attempts_; }
  const rt::Clock& clock() const noexcept { return opts_.clock; }
  const rt::Executor& executor() const noexcept { return opts_.executor; }
  const std::string& device_id() const noexcept { return opts_.device_id; }
  const std::shared_ptr<VoiceChats>& chats() const noexcept { return opts_.chats; }

  // Starts a task the hub ends at its shutdown.
  void spawn(std::function<rt::Awaitable<void>()> work);
  // Stops the session, cancels every attempt and waits for the hub's tasks.
  rt::Awaitable<void> shutdown();
  bool stopping() const noexcept { return stopping_.load(); }

  // Preparation state, used by the preparation only.
  rt::AsyncMutex& start_lock() noexcept { return start_lock_; }
  rt::AsyncMutex& session_lock() noexcept { return session_lock_; }
  std::uint64_t epoch() const;
  // Registers a session under the lock unless the epoch moved or one is
  // registered; gives the new entry's lease and cancel token.
  std::expected<std::pair<api::VoiceLease, rt::CancellationToken>, VoiceUnavailable> register_session(
      std::uint64_t epoch_seen, const std::string& chat_id);
  bool has_session() const;

private:
  explicit VoiceHub(VoiceHubOptions options);
  std::unique_ptr<ActiveVoice> take_locked();

  VoiceHubOptions opts_;
  AttemptRegistry attempts_;
  mutable std::mutex mu_;
  std::unique_ptr<ActiveVoice> active_;  // under mu_
  std::uint64_t generation_ = 0;         // under mu_
  std::uint64_t epoch_ = 0;              // under mu_
  rt::AsyncMutex start_lock_;
  rt::AsyncMutex session_lock_;
  std::atomic<bool> stopping_{false};
  rt::TaskTracker tasks_;
};

// Stops the session when nobody took ownership of it in time.
rt::Awaitable<void> own_deadline_watchdog(std::shared_ptr<VoiceHub> hub, api::VoiceLease lease,
                                          rt::CancellationToken session);

}  // namespace tessarin::engine::voice
