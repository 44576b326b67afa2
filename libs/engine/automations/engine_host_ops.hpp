// The engine's answers to the automation service: projects are this
// device's spaces, chats are the registry's chat rows; a run's chat is made
// with the registry's chat mutation and started with a run command, a
// message is a steer or run command and an interrupt an interrupt command
// into the chat, notices are desktop banners, and the session view is the
// workspace's.
//
// Safe for concurrent use: each lookup reads the registry under its lock;
// the awaitable operations run on the caller's task.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "engine/automations/host_ops.hpp"

namespace tessarin::harness {
class HarnessRegistry;
}
namespace tessarin::engine::workspace {
class WorkspaceHost;
}
namespace tessarin::engine::dochost {
class DocHost;
}
namespace tessarin::engine::notifications {
class BannerPoster;
}

namespace tessarin::engine::automations {

inline constexpr std::chrono::seconds worktree_removal_limit{120};

// What a notice needs to become a desktop banner.
struct NoticeLinks {
  // Where the window keeps ui-settings.json.
  std::filesystem::path data_dir;
  // Whether the desktop application reported itself in the foreground
  // within the last 45 s.
  std::function<bool()> foreground;
  std::shared_ptr<notifications::BannerPoster> banners;
};

struct EngineHostLinks {
  std::string device_id;
  std::shared_ptr<workspace::WorkspaceHost> workspace;
  // None: no chat can be started or interrupted.
  std::shared_ptr<dochost::DocHost> docs{};
  // Only when the engine runs in the background for the desktop
  // application; without, notices are only logged.
  std::optional<NoticeLinks> notices{};
  // The time limit of a worktree's removal.
  std::reference_wrapper<const rt::Clock> clock;
  // What git starts from.
  env::Environment env;
  // The folders whose agent settings the user turned on; none: no folder.
  std::shared_ptr<const harness::HarnessRegistry> harnesses{};
};

class EngineHostOps final : public AutomationHostOps {
public:
  explicit EngineHostOps(EngineHostLinks links) : links_(std::move(links)) {}

  // None for a missing row, an unreadable one, or another device's space.
  std::optional<ProjectInfo> project(std::string_view project_id) const override;
  std::optional<ChatInfo> chat(std::string_view chat_id) const override;
  std::optional<std::string> held_back_skill(const std::string& project_path, proto::HarnessKind harness,
                                             std::string_view skill) const override;
  rt::Awaitable<Result<void>> create_run_chat(RunChatRequest request) const override;
  rt::Awaitable<Result<std::optional<std::string>>> send(std::string chat_id, std::string prompt,
                                                         bool auto_approve, std::string prompt_id) const override;
  rt::Awaitable<std::optional<std::vector<ReplyMark>>> replies_after(std::string chat_id,
                                                                    std::string prompt_id) const override;
  rt::Awaitable<std::optional<ReplyMark>> finished_reply(std::string chat_id, std::string prompt_id) const override;
  rt::Awaitable<void> withdraw_prompt(std::string chat_id, std::string prompt_id) const override;
  // An interrupt command into the chat; a failure is logged.
  rt::Awaitable<void> interrupt(std::string chat_id) const override;
  // A log line, and a desktop banner unless ui-settings.json turns them off
  // or (by default) the application is in the foreground.
  void notice(std::string title, std::string body) const override;
  void archive_chat(std::string chat_id) const override;
  // "git worktree remove --force", within worktree_removal_limit.
  rt::Awaitable<Result<void>> remove_worktree(std::string project_path, std::string worktree) const override;
  std::unique_ptr<SessionFeed> watch_sessions() const override;

private:
  EngineHostLinks links_;
};

}  // namespace tessarin::engine::automations
