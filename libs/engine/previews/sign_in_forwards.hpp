// The requesting device's half of a relayed agent sign-in: the provider
// sends the browser back to a loopback port here while the agent waits on
// another device, so each browser connection on that port is copied over
// a preview stream ("agent-login:<login id>") to the agent's device.
//
// One listener task per bound listener; at most `permits` (8 for one
// sign-in) forwards run at once, a connection beyond them is closed
// without a byte. The listener closes after `lifetime`; forwards already
// running go on until they finish or `stop` fires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/semaphore.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/previews/preview_stream.hpp"
#include "engine/previews/socket.hpp"

namespace tessarin::engine::previews {

inline constexpr std::size_t sign_in_forward_permits = 8;
inline constexpr std::size_t forward_buffer_len = 8192;

// Opens one stream to the agent's device for this sign-in.
using SignInStreamOpener = std::function<rt::Awaitable<Result<PreviewStream>>()>;

struct SignInCallbacks {
  Acceptor listener;
  std::chrono::steady_clock::duration lifetime;
  std::shared_ptr<rt::AsyncSemaphore> permits;
  SignInStreamOpener opener;
  rt::CancellationToken stop;
  const rt::Clock* clock = &rt::system_clock();
  rt::TaskTracker* tasks = nullptr;  // where the forwards run
};

rt::Awaitable<void> serve_sign_in_callbacks(SignInCallbacks callbacks);

// Copies one browser connection over a fresh stream; the permit goes back
// when it ends, however it ends.
rt::Awaitable<void> forward_sign_in_callback(Socket connection, SignInStreamOpener opener, rt::Permit permit,
                                             rt::CancellationToken stop);

}  // namespace tessarin::engine::previews
