// The managed lifetime: the two ways the engine is stopped from outside
// besides signals. `StopEngine` (answered by the managed request handler in
// front of the start-up gate) and the app-gone watcher both only send a
// request on the stop channel; the background run does the stopping.
//
// The stop channel is unbounded, so a send never waits. The handler is
// shared by all connections; the watcher is one task.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/call_handler.hpp"

namespace tessarin::engine {

struct StopRequest {};
using StopSender = rt::Sender<StopRequest>;
using StopReceiver = rt::Receiver<StopRequest>;

class ManagedHandler final : public dispatch::CallHandler {
public:
  ManagedHandler(std::shared_ptr<dispatch::CallHandler> inner, StopSender stop, const rt::Clock& clock)
      : inner_(std::move(inner)), stop_(std::move(stop)), clock_(clock) {}
  // `StopEngine` answers {"ok":true} at once and sends a stop request half
  // a second later; every other call goes to the inner handler unchanged.
  rt::Awaitable<dispatch::CallResult> handle_call(dispatch::Call call) override;

private:
  std::shared_ptr<dispatch::CallHandler> inner_;
  StopSender stop_;
  const rt::Clock& clock_;
};

// Whether something that must not be cut off is running (an agent turn, an
// open terminal). Each service that has such work adds its probe.
using WorkProbe = std::function<bool()>;

struct AppPresenceWatch {
  std::filesystem::path watched;
  std::vector<WorkProbe> busy;
  StopSender stop;
  std::chrono::milliseconds interval{30'000};
};

// Every interval: when the watched path is gone (metadata fails, following
// links) and no probe reports work, logs "the app is gone; stopping the
// background engine", sends one stop request and ends.
rt::Awaitable<void> watch_app_presence(AppPresenceWatch watch, const rt::Clock& clock);

}  // namespace tessarin::engine
