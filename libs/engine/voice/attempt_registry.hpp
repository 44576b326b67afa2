// The preparation attempts, by the client's attempt key: one preparation
// per key however often the client repeats the call, its outcome kept for
// late callers, and cancellation before or after the outcome (a tombstone
// for a key never seen, so a preparation that arrives after its own cancel
// is refused).
//
// Safe from any thread: one lock guards the map, held for the whole of each
// operation and never across a wait. Waiters read the state cells without it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "api/voice/voice_records.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/watch.hpp"

namespace tessarin::engine::voice {

using api::VoiceUnavailable;

struct AttemptPending {
  friend bool operator==(const AttemptPending&, const AttemptPending&) = default;
};
struct AttemptFailed {
  VoiceUnavailable reason = VoiceUnavailable::Protocol;
  friend bool operator==(const AttemptFailed&, const AttemptFailed&) = default;
};
struct AttemptReady {
  api::VoiceGrant grant;
  friend bool operator==(const AttemptReady&, const AttemptReady&) = default;
};
using AttemptState = std::variant<AttemptPending, AttemptFailed, AttemptReady>;

// What a preparation was asked for; two calls with one key must agree.
struct AttemptRequest {
  doc::ChatConfig config;
  std::optional<std::string> voice;
  friend bool operator==(const AttemptRequest&, const AttemptRequest&) = default;
};

struct AttemptBegun {
  rt::WatchReceiver<AttemptState> state;
  // Set only when the attempt is new: the caller starts its preparation.
  std::optional<rt::CancellationToken> cancel;
};

inline constexpr std::size_t max_attempts = 256;
inline constexpr auto attempt_prune_age = std::chrono::seconds(300);

class AttemptRegistry {
public:
  explicit AttemptRegistry(const rt::Clock& clock) : clock_(&clock) {}

  std::expected<AttemptBegun, VoiceUnavailable> begin(const api::AttemptKey& key, const AttemptRequest& request);
  // Publishes a preparation's outcome; a cancelled attempt gets InvalidLease
  // instead, a pruned one nothing.
  void publish(const api::AttemptKey& key, AttemptState outcome);
  // Cancels the attempt (or leaves a tombstone); gives the lease of a
  // session it had granted, which the caller then stops.
  std::expected<std::optional<api::VoiceLease>, VoiceUnavailable> cancel(const api::AttemptKey& key);
  // Cancels every attempt (the engine is stopping).
  void cancel_all();

  std::size_t size() const;

private:
  struct Entry {
    std::optional<AttemptRequest> request;
    rt::CancellationToken cancel;
    rt::Instant created;
    rt::WatchSender<AttemptState> state{AttemptPending{}};
  };
  void prune_locked();

  const rt::Clock* clock_;
  mutable std::mutex mu_;
  std::map<api::AttemptKey, Entry> entries_;  // under mu_
};

}  // namespace tessarin::engine::voice
