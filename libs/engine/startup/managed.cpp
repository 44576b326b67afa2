/*
 * Turns a managed-role call and the loss of a watched path into a StopRequest on the stop channel.
 * The handler wraps an inner handler and passes other calls through, while the watcher polls on a
 * clock.
 */
#include "engine/startup/managed.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include "api/engine/engine_replies.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"

namespace tessarin::engine {

constexpr std::string_view log_target = "tessarin_engine::managed";

rt::Awaitable<dispatch::CallResult> ManagedHandler::handle_call(dispatch::Call call) {
  if (call.method && call.method->startup == api::StartupRole::Managed) {
    // The delayed task runs on this call's executor with its own copy of the sender, so it does
    // not need the handler to outlive it.
    auto ex = co_await boost::asio::this_coro::executor;
    // The reply goes out before the stop begins, so the caller sees it.
    auto delayed = rt::spawn(ex, [stop = stop_, &clock = clock_]() mutable -> rt::Awaitable<void> {
      co_await rt::sleep(clock, std::chrono::milliseconds(500));
      (void)stop.try_send(StopRequest{});
      stop.reset();
    });
    co_return rpc::RpcReply(json::to_value(api::OkReply{}));
  }
  // The local copy keeps the inner handler alive while this coroutine is suspended in it.
  auto inner = inner_;
  co_return co_await inner->handle_call(std::move(call));
}

rt::Awaitable<void> watch_app_presence(AppPresenceWatch watch, const rt::Clock& clock) {
  for (;;) {
    co_await rt::sleep(clock, watch.interval);
    struct stat st{};
    if (::stat(watch.watched.c_str(), &st) == 0) continue;
    bool busy = false;
    for (auto& probe : watch.busy)
      if (probe && probe()) {
        busy = true;
        break;
      }
    // Work only postpones the stop: the path and the probes are looked at again after the next
    // interval.
    if (busy) continue;
    LOG_INFO(log_target, "the app is gone; stopping the background engine",
             {"path", watch.watched.string()});
    (void)watch.stop.try_send(StopRequest{});
    watch.stop.reset();
    co_return;
  }
}

}  // namespace tessarin::engine
