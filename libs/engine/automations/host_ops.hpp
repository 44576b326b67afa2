// What the automation service asks of the rest of the engine: projects (the
// spaces this device holds) and chats. The engine implements it over the
// workspace host; tests give a table.
//
// Implementations are safe for concurrent use and answer at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarin::engine::automations {

struct ProjectInfo {
  std::string id;
  std::string name;
  std::string path;
  std::optional<std::string> github_repo;
};

struct ChatInfo {
  std::optional<std::string> cwd;
  std::optional<std::string> branch;
  bool archived = false;
};

class AutomationHostOps {
public:
  virtual ~AutomationHostOps() = default;
  // None for a missing space or one of another device.
  virtual std::optional<ProjectInfo> project(std::string_view project_id) const = 0;
  virtual std::optional<ChatInfo> chat(std::string_view chat_id) const = 0;
};

}  // namespace tessarin::engine::automations
