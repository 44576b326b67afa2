// The turn preparation's and the command handler's view of the registry
// replica (the workspace host): a chat's folder and agent configuration
// from its row, the stamps a run leaves on the row (space, folder, branch,
// conversation source), and the mesh rule for agents on other devices. Each call takes the replica's
// lock briefly and only queues its writes, but for the worktree stamp, kept
// before it completes (kept_writers.hpp); thread-safe.
#pragma once

#include <memory>

#include "engine/sessions/turn_registry.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine {

class TurnRegistryLink final : public sessions::TurnRegistry {
public:
  explicit TurnRegistryLink(std::shared_ptr<workspace::WorkspaceHost> host) : host_(std::move(host)) {}

  std::optional<std::string> chat_cwd(std::string_view chat_id) const override;
  std::optional<doc::ChatConfig> chat_config(std::string_view chat_id) const override;
  Result<bool> set_chat_config(std::string_view chat_id, const doc::ChatConfig& config) override;
  Result<void> ensure_chat_space(std::string_view chat_id, std::string_view cwd) override;
  rt::Awaitable<Result<void>> set_chat_worktree(std::string chat_id, std::string folder, std::string branch) override;
  void stamp_conversation_source(std::string_view chat_id, const sessions::ChatCheckout& checkout) override;
  std::optional<std::string> refuse_remote_start(std::string_view agent_device_id) const override;

private:
  std::optional<registry::Chat> row(std::string_view chat_id) const;

  std::shared_ptr<workspace::WorkspaceHost> host_;
};

}  // namespace tessarin::engine
