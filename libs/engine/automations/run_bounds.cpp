#include "engine/automations/run_bounds.hpp"

#include "base/runtime/blocking.hpp"
#include "engine/automations/run_controls.hpp"
#include "engine/automations/run_start.hpp"

namespace tessarin::engine::automations {

static_assert(static_cast<int>(api::automations::Sandbox::DangerFullAccess) ==
                  static_cast<int>(doc::SandboxMode::DangerFullAccess) &&
                  static_cast<int>(api::automations::Sandbox::ReadOnly) == static_cast<int>(doc::SandboxMode::ReadOnly),
              "an automation's sandboxes are a chat's, in their order");

rt::Awaitable<std::optional<dispatch::AutomationRunShape>> RunBounds::run_shape(std::string automation_id) const {
  auto host = host_.lock();
  if (!host) co_return std::nullopt;
  auto read = [host, id = std::move(automation_id)]() -> std::optional<dispatch::AutomationRunShape> {
    auto automation = host->store().find(id);
    if (!automation) return std::nullopt;
    std::optional<std::string> folder;
    if (auto project = host->ops().project(automation->project_id)) folder = project->path;
    return dispatch::AutomationRunShape{.sandbox = static_cast<doc::SandboxMode>(run_sandbox(automation->action)),
                                        .auto_approve = run_auto_approve(automation->action),
                                        .folder = std::move(folder)};
  };
  auto shape = co_await rt::run_blocking(std::move(read));
  if (!shape) co_return std::nullopt;
  co_return std::move(*shape);
}

rt::Awaitable<std::optional<std::string>> RunBounds::automation_of_run(std::string chat_id) const {
  auto host = host_.lock();
  if (!host) co_return std::nullopt;
  auto read = [host, chat = std::move(chat_id)]() -> std::optional<std::string> {
    auto id = automation_of_chat(*host, chat);
    if (!id) return std::nullopt;
    return std::move(*id);
  };
  auto id = co_await rt::run_blocking(std::move(read));
  if (!id) co_return std::nullopt;
  co_return std::move(*id);
}

}  // namespace tessarin::engine::automations
