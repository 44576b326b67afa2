// The engine's operations for the automation tests: projects and chats from
// tables the test fills.
#pragma once

#include <map>
#include <string>

#include "engine/automations/host_ops.hpp"

namespace tessarin::engine::automations::fixtures {

class TableOps final : public AutomationHostOps {
public:
  std::map<std::string, ProjectInfo, std::less<>> projects;
  std::map<std::string, ChatInfo, std::less<>> chats;
  std::optional<ProjectInfo> project(std::string_view id) const override {
    auto it = projects.find(id);
    return it == projects.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<ChatInfo> chat(std::string_view id) const override {
    auto it = chats.find(id);
    return it == chats.end() ? std::nullopt : std::optional(it->second);
  }
};

}  // namespace tessarin::engine::automations::fixtures
