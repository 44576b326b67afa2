// A room link's dial loop, the same for the chat room and the registry room
// clients: dial (within the dial wait, the stop signal watched), run the
// link until it ends, back off, and dial again, until the stop signal. The
// first outcome (joined, or the first failure) goes to whoever waits for the
// join; with an HTTP fallback the join is answered at once and every
// failure starts a fallback run instead.
//
// Back-off: 250 ms, doubled after each wait that ran out, up to 16 s, plus
// the client's jitter of up to a quarter of it. A wake or network notice
// ends the wait early (after a settling jitter of up to 250 ms) and starts
// the back-off over, as does a link that stayed connected 30 s.
//
// One task: the loop runs on the client's task and calls every hook there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/watch.hpp"
#include "sync/chat/room_socket.hpp"

namespace tessarin::sync {

// The join's answer, sent once: by the link when it is in, or by the loop
// when the first dial or handshake fails.
struct FirstOutcome {
  std::optional<rt::OneshotSender<Result<void>>> reply;
  bool sent() const { return !reply; }
  void send(Result<void> outcome) {
    if (!reply) return;
    reply->send(std::move(outcome));
    reply.reset();
  }
};

}  // namespace tessarin::sync

namespace tessarin::sync::dial {

inline constexpr rt::Duration first_backoff = std::chrono::milliseconds(250);
inline constexpr rt::Duration backoff_cap = std::chrono::seconds(16);
// A link that lived this long starts the back-off over.
inline constexpr rt::Duration steady_link = std::chrono::seconds(30);

enum class LinkEnd : std::uint8_t { ended, stop };

// Ready when the stop signal changed.
struct StopSource {
  const rt::WatchReceiver<bool>& stop;
  bool ready_now() const { return stop.ready_now(); }
  rt::Awaitable<void> wait_ready() const { return stop.wait_ready(); }
};

// Whether the stop signal is raised (or its sender gone); marks it seen.
bool stop_raised(rt::WatchReceiver<bool>& stop);

struct RedialLoop {
  // "chat2" or "registry": the first word of the loop's warnings and of the
  // handshake failure's text.
  std::string_view room;
  std::string_view log_target;
  const rt::Clock& clock;
  rt::Executor executor;
  ConnectRoom connect;
  rt::Duration dial_wait;
  rt::WatchReceiver<bool>& stop;
  FirstOutcome& first;
  std::atomic<std::uint64_t>& dial_attempts;
  bool has_fallback = false;
  // Starts an HTTP fallback run unless one runs or there is no fallback.
  std::function<void()> start_fallback;
  std::function<rt::Awaitable<LinkEnd>(RoomConnection&)> run_link;
  // The client's bookkeeping once a link ended without the stop signal;
  // whether it had connected.
  std::function<bool()> link_ended;
  // Optional: told of each failed dial ("dial timed out", "dial failed: "
  // and the error's text).
  std::function<void(std::string)> dial_failed{};
  // Optional: set to when the next dial is due (wall milliseconds) while
  // the back-off runs, and to 0 after.
  std::atomic<std::int64_t>* retry_at_ms = nullptr;
  // Optional: a random duration from zero to the one given.
  std::function<rt::Duration(rt::Duration)> jitter{};
};

rt::Awaitable<void> run_redial_loop(RedialLoop loop);

}  // namespace tessarin::sync::dial
