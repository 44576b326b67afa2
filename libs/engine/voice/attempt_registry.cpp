/*
 * Keeps one entry per attempt key, holding the request, a cancel token and a watched state.
 * `begin` creates the entry or joins it, `publish` sends the outcome to those watching, and
 * `cancel` overrides either. The token is the lasting mark of cancellation: once it is set, later
 * calls on that entry answer InvalidLease whatever the preparation reports.
 */
#include "engine/voice/attempt_registry.hpp"

namespace tessarin::engine::voice {

// Expects `mu_` to be held. Age runs from creation, not from the failure, and at exactly 300
// seconds an entry may go. Pending and ready attempts that were not cancelled stay at any age.
void AttemptRegistry::prune_locked() {
  const auto now = clock_->now();
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    if (now - e.created < attempt_prune_age) return false;
    return e.cancel.is_cancelled() || std::holds_alternative<AttemptFailed>(e.state.get());
  });
}

std::expected<AttemptBegun, VoiceUnavailable> AttemptRegistry::begin(const api::AttemptKey& key,
                                                                     const AttemptRequest& request) {
  std::lock_guard lock(mu_);
  prune_locked();
  if (auto found = entries_.find(key); found != entries_.end()) {
    // Tested before the request, since a tombstone has none and would otherwise be refused as
    // Protocol.
    if (found->second.cancel.is_cancelled()) return std::unexpected(VoiceUnavailable::InvalidLease);
    if (found->second.request != request) return std::unexpected(VoiceUnavailable::Protocol);
    return AttemptBegun{found->second.state.subscribe(), std::nullopt};
  }
  // Checked after the lookup, so a repeated call still joins its attempt when all 256 places are
  // taken.
  if (entries_.size() >= max_attempts) return std::unexpected(VoiceUnavailable::Overflow);
  Entry entry{.request = request, .cancel = rt::CancellationToken(), .created = clock_->now()};
  AttemptBegun begun{entry.state.subscribe(), entry.cancel};
  entries_.emplace(key, std::move(entry));
  return begun;
}

void AttemptRegistry::publish(const api::AttemptKey& key, AttemptState outcome) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return;
  if (found->second.cancel.is_cancelled()) outcome = AttemptFailed{VoiceUnavailable::InvalidLease};
  found->second.state.send(std::move(outcome));
}

std::expected<std::optional<api::VoiceLease>, VoiceUnavailable> AttemptRegistry::cancel(const api::AttemptKey& key) {
  std::lock_guard lock(mu_);
  if (auto found = entries_.find(key); found != entries_.end()) {
    Entry& e = found->second;
    e.cancel.cancel();
    std::optional<api::VoiceLease> granted;
    // The state is read before it is overwritten below. A second cancel then finds a failure, so
    // the lease is handed out once.
    const AttemptState current = e.state.get();
    if (const auto* ready = std::get_if<AttemptReady>(&current))
      granted = ready->grant.lease.voice;
    e.state.send(AttemptFailed{VoiceUnavailable::InvalidLease});
    return granted;
  }
  prune_locked();
  if (entries_.size() >= max_attempts) return std::unexpected(VoiceUnavailable::Overflow);
  Entry tombstone{.request = std::nullopt, .cancel = rt::CancellationToken(), .created = clock_->now()};
  tombstone.cancel.cancel();
  tombstone.state.send(AttemptFailed{VoiceUnavailable::InvalidLease});
  entries_.emplace(key, std::move(tombstone));
  return std::optional<api::VoiceLease>{};
}

void AttemptRegistry::cancel_all() {
  std::lock_guard lock(mu_);
  // Only the tokens are set; the states keep their value until a later `publish` or `cancel`.
  for (auto& [key, e] : entries_) e.cancel.cancel();
}

std::size_t AttemptRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace tessarin::engine::voice
