// The engine's answers to the automation service: projects are this
// device's spaces, chats are the registry's chat rows.
//
// Safe for concurrent use: each call reads the registry under its lock.
#pragma once

#include <memory>
#include <string>

#include "engine/automations/host_ops.hpp"

namespace tessarin::engine::workspace {
class WorkspaceHost;
}

namespace tessarin::engine::automations {

class EngineHostOps final : public AutomationHostOps {
public:
  EngineHostOps(std::string device_id, std::shared_ptr<workspace::WorkspaceHost> workspace)
      : device_id_(std::move(device_id)), workspace_(std::move(workspace)) {}

  // None for a missing row, an unreadable one, or another device's space.
  std::optional<ProjectInfo> project(std::string_view project_id) const override;
  std::optional<ChatInfo> chat(std::string_view chat_id) const override;

private:
  std::string device_id_;
  std::shared_ptr<workspace::WorkspaceHost> workspace_;
};

}  // namespace tessarin::engine::automations
