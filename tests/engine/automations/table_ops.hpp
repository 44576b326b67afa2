// The engine's operations for the automation tests (projects and chats from
// tables the test fills) and a valid automation to start from.
#pragma once

#include <map>
#include <string>

#include "api/automations/automation.hpp"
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

// Daily at 09:00 UTC in project "p", with a prompt: passes the validation.
inline api::automations::Automation daily_automation() {
  api::automations::Automation a;
  a.name = "Nightly";
  a.project_id = "p";
  api::automations::ScheduleTrigger daily;
  daily.preset = api::automations::SchedulePreset::Daily;
  a.triggers = {daily};
  a.action.prompt = "Check the build";
  return a;
}

}  // namespace tessarin::engine::automations::fixtures
