/*
 * Keeps the one registered session behind mu_ and ends it in two steps: the entry is moved out of
 * active_ under the lock, then shut down once the lock is released. Whoever takes the entry is the
 * only one to shut it down. A lease ties callers to one session, and the epoch lets a stop refuse
 * a registration that was begun before it.
 */
#include "engine/voice/voice_hub.hpp"

#include "harness/adapter/helpers.hpp"

namespace tessarin::engine::voice {

void ActiveVoice::shutdown(MaybeReason reason) {
  cancel.cancel();
  if (link) link->ownership.release(lease.generation);
  (void)events.try_send(api::VoiceClosed{lease.generation, reason});
}

std::shared_ptr<VoiceHub> VoiceHub::create(VoiceHubOptions options) {
  return std::shared_ptr<VoiceHub>(new VoiceHub(std::move(options)));
}

VoiceHub::VoiceHub(VoiceHubOptions options) : opts_(std::move(options)), attempts_(opts_.clock) {}

// A session whose host device is not set yet refuses every lease here, even one with the right
// voice part.
MaybeReason VoiceHub::check_lease(const api::Lease& lease) const {
  std::lock_guard lock(mu_);
  if (!active_ || active_->lease != lease.voice || !active_->host_device_id ||
      *active_->host_device_id != lease.host_device_id)
    return VoiceUnavailable::InvalidLease;
  return std::nullopt;
}

// The caller holds mu_. active_ is null afterwards, so a second stop finds nothing to end.
std::unique_ptr<ActiveVoice> VoiceHub::take_locked() { return std::exchange(active_, nullptr); }

MaybeReason VoiceHub::publish(const api::VoiceLease& lease, api::VoiceEvent event) {
  {
    std::lock_guard lock(mu_);
    if (!active_ || active_->lease != lease) return VoiceUnavailable::InvalidLease;
    if (active_->events.try_send(std::move(event)) == rt::TrySend::sent) return std::nullopt;
  }
  // Outside the block above because stop_session locks mu_ again, and a std::mutex must not be
  // locked twice by one thread.
  stop_session(lease, std::nullopt);
  return VoiceUnavailable::Overflow;
}

MaybeReason VoiceHub::stop_session(const api::VoiceLease& lease, MaybeReason reason) {
  std::unique_ptr<ActiveVoice> taken;
  {
    std::lock_guard lock(mu_);
    // With no session there is nothing to stop, which counts as success; only a lease that differs
    // from the current session's is refused.
    if (!active_) return std::nullopt;
    if (active_->lease != lease) return VoiceUnavailable::InvalidLease;
    taken = take_locked();
  }
  taken->shutdown(reason);
  return std::nullopt;
}

void VoiceHub::stop_chat(std::string_view chat_id) {
  std::unique_ptr<ActiveVoice> taken;
  {
    std::lock_guard lock(mu_);
    // Moves even when no session matches, so a registration still on its way fails: one that read
    // epoch 4 is refused once this makes it 5.
    ++epoch_;
    if (active_ && active_->state.chat_id == chat_id) taken = take_locked();
  }
  if (taken) taken->shutdown(std::nullopt);
}

void VoiceHub::stop_all() {
  std::unique_ptr<ActiveVoice> taken;
  {
    std::lock_guard lock(mu_);
    ++epoch_;
    taken = take_locked();
  }
  if (taken) taken->shutdown(std::nullopt);
}

std::uint64_t VoiceHub::epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

bool VoiceHub::has_session() const {
  std::lock_guard lock(mu_);
  return active_ != nullptr;
}

std::expected<std::pair<api::VoiceLease, rt::CancellationToken>, VoiceUnavailable> VoiceHub::register_session(
    std::uint64_t epoch_seen, const std::string& chat_id) {
  std::lock_guard lock(mu_);
  if (epoch_ != epoch_seen || stopping_) return std::unexpected(VoiceUnavailable::InvalidLease);
  if (active_) return std::unexpected(VoiceUnavailable::Busy);
  auto entry = std::make_unique<ActiveVoice>();
  entry->lease = {harness::new_uuid_string(), ++generation_, harness::new_uuid_string()};
  entry->state.session_id = entry->lease.session_id;
  entry->state.chat_id = chat_id;
  entry->state.generation = entry->lease.generation;
  auto queue = rt::channel<api::VoiceEvent>(event_queue_capacity);
  (void)queue.sender.try_send(api::VoiceSnapshot{entry->state});
  entry->events = std::move(queue.sender);
  entry->events_receiver = std::move(queue.receiver);
  entry->own_deadline = opts_.clock.get().now() + own_window;
  // Copied out before the move below leaves entry null.
  auto out = std::make_pair(entry->lease, entry->cancel);
  active_ = std::move(entry);
  return out;
}

void VoiceHub::spawn(std::function<rt::Awaitable<void>()> work) {
  (void)tasks_.spawn(opts_.executor, [work = std::move(work)]() -> rt::Awaitable<void> { co_await work(); });
}

rt::Awaitable<void> VoiceHub::shutdown() {
  // Set before stop_all: a registration that wins the lock first is taken out there, and a later
  // one sees the flag and is refused.
  stopping_ = true;
  attempts_.cancel_all();
  stop_all();
  // The session loops end their clean-up within their bounded stop
  // exchange; nothing else waits long.
  co_await tasks_.wait();
}

rt::Awaitable<void> own_deadline_watchdog(std::shared_ptr<VoiceHub> hub, api::VoiceLease lease,
                                          rt::CancellationToken session) {
  // Ends with the session, so that no watchdog holds up the hub's stop.
  auto nap = rt::sleep(hub->clock(), own_window);
  auto slept = co_await rt::with_cancel(session, std::move(nap));
  if (!slept) co_return;
  // The lease is compared again after the sleep, since another session may be registered by now.
  const bool expired = hub->with_active([&](ActiveVoice* active) {
    return active && active->lease == lease && !active->owned && hub->clock().now() >= active->own_deadline;
  });
  if (expired) hub->stop_session(lease, std::nullopt);
}

}  // namespace tessarin::engine::voice
