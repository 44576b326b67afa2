/*
 * Shows each banner by running one `notify-send` process. `BannerPoster` starts `run_notify_send`
 * as a tracked task and gives every task the same cancellation token, so a single cancel reaches
 * all that still run.
 */
#include "engine/notifications/notify_send.hpp"

#include <sys/wait.h>

#include "base/log/log.hpp"
#include "base/runtime/errors.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"

namespace tessarin::engine::notifications {

namespace {
constexpr std::string_view log_target = "tessarin_engine::notifications";
}

std::vector<std::string> notify_send_args(const std::string& title, const std::string& body) {
  // The "--" ends the options, so a title such as "-1 files" is taken as text.
  return {"--app-name=Tessarin", "--", title, body};
}

rt::Awaitable<void> run_notify_send(env::Environment env, std::string title, std::string body,
                                    rt::CancellationToken stopping) {
  harness::process::Command command("notify-send", std::move(env));
  for (auto& arg : notify_send_args(title, body)) command.arg(std::move(arg));
  command.stdout_mode = harness::process::Stdio::null;
  command.stderr_mode = harness::process::Stdio::null;
  // An aborted task still leaves no notify-send running.
  command.kill_on_drop = true;
  auto child = harness::process::spawn(command);
  if (!child) {
    LOG_DEBUG(log_target, "notify-send unavailable", {"error", child.error().chain_text()});
    co_return;
  }
  // Returns at the child's exit or at the cancel, whichever comes first.
  auto status = co_await rt::with_cancel(stopping, child->wait());
  if (!status && rt::is_cancelled(status.error())) {
    (void)child->kill();
    // Waiting again after the kill reaps the child. That end was asked for, so it is not logged as
    // a failure.
    status = co_await child->wait();
    if (status) co_return;
  }
  if (!status) {
    LOG_DEBUG(log_target, "notify-send unavailable", {"error", status.error().chain_text()});
  } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    // This is the raw wait status, not the exit code: exit code 1 is logged as 256.
    LOG_DEBUG(log_target, "notify-send failed", {"status", std::to_string(*status)});
  }
}

BannerPoster::BannerPoster(rt::Executor executor, env::Environment env)
    : executor_(std::move(executor)), env_(std::move(env)) {}

BannerPoster::~BannerPoster() {
  // A destructor cannot await, so the tasks are aborted and `kill_on_drop` ends their children.
  stopping_.cancel();
  tasks_.abort_all();
}

void BannerPoster::post(std::string title, std::string body) {
  if (env_.raw("TESSARIN_DISABLE_NOTIFICATIONS") || stopping_.is_cancelled()) return;
  (void)tasks_.spawn(executor_, run_notify_send(env_, std::move(title), std::move(body), stopping_));
}

rt::Awaitable<void> BannerPoster::stop() {
  // From here on `post` starts nothing, so the wait covers a set of tasks that can only shrink.
  stopping_.cancel();
  co_await tasks_.wait();
}

}  // namespace tessarin::engine::notifications
