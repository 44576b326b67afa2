#include "engine/notifications/notify_send.hpp"

#include <sys/wait.h>

#include <thread>

#include "base/log/log.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"

namespace tessarin::engine::notifications {

namespace {
constexpr std::string_view log_target = "tessarin_engine::notifications";
}

std::vector<std::string> notify_send_args(const std::string& title, const std::string& body) {
  return {"--app-name=Tessarin", "--", title, body};
}

void run_notify_send(const std::string& title, const std::string& body) {
  harness::process::Command command("notify-send");
  for (auto& arg : notify_send_args(title, body)) command.arg(std::move(arg));
  command.stdout_mode = harness::process::Stdio::null;
  command.stderr_mode = harness::process::Stdio::null;
  auto child = harness::process::spawn(command);
  if (!child) {
    LOG_DEBUG(log_target, "notify-send unavailable", {"error", child.error().chain_text()});
    return;
  }
  auto status = child->wait_blocking();
  if (!status) {
    LOG_DEBUG(log_target, "notify-send unavailable", {"error", status.error().chain_text()});
  } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    LOG_DEBUG(log_target, "notify-send failed", {"status", std::to_string(*status)});
  }
}

void post_notification(const env::Environment& env, std::string title, std::string body) {
  if (env.raw("TESSARIN_DISABLE_NOTIFICATIONS")) return;
  try {
    std::thread([title = std::move(title), body = std::move(body)] { run_notify_send(title, body); }).detach();
  } catch (const std::system_error& e) {
    LOG_DEBUG(log_target, "notify-send unavailable", {"error", e.what()});
  }
}

}  // namespace tessarin::engine::notifications
