// Desktop banners on Linux through `notify-send` (found through PATH),
// started as "notify-send --app-name=Tessarin -- TITLE BODY".
//
// `BannerPoster::post` returns at once: each banner is a task on the
// runtime that starts notify-send and awaits its exit on the child's pidfd,
// so a slow or hanging notify-send holds up nobody. The poster belongs to
// the banner service: `stop` kills the notify-sends still running, reaps
// them and waits for their tasks. Safe to use from any thread. Failures are
// only logged at debug.
#pragma once

#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"

namespace tessarin::engine::notifications {

// The arguments after the program name.
std::vector<std::string> notify_send_args(const std::string& title, const std::string& body);

// Starts notify-send from `env` and awaits its exit; once `stopping` is
// cancelled a notify-send still running is killed and reaped.
rt::Awaitable<void> run_notify_send(env::Environment env, std::string title, std::string body,
                                    rt::CancellationToken stopping = {});

class BannerPoster {
public:
  BannerPoster(rt::Executor executor, env::Environment env);
  // Kills (without waiting) what `stop` did not end.
  ~BannerPoster();
  BannerPoster(const BannerPoster&) = delete;
  BannerPoster& operator=(const BannerPoster&) = delete;

  // Does nothing while TESSARIN_DISABLE_NOTIFICATIONS is set (to anything),
  // nor once stopping.
  void post(std::string title, std::string body);
  // Ends every banner still showing up and waits for their tasks.
  rt::Awaitable<void> stop();
  // Banners whose notify-send has not been reaped yet.
  std::size_t running() const { return tasks_.running(); }

private:
  rt::Executor executor_;
  env::Environment env_;
  rt::CancellationToken stopping_;
  rt::TaskTracker tasks_;
};

}  // namespace tessarin::engine::notifications
