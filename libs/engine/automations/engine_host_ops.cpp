#include "engine/automations/engine_host_ops.hpp"

#include "doc/registry/tables.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/paths_and_schedules.hpp"

namespace tessarin::engine::automations {

std::optional<ProjectInfo> EngineHostOps::project(std::string_view project_id) const {
  if (!workspace_) return std::nullopt;
  return workspace_->read([&](const registry::RegistryDoc& doc) -> std::optional<ProjectInfo> {
    const std::optional<registry::Space> space = registry::space_row(doc, project_id);
    if (!space || space->device_id != device_id_) return std::nullopt;
    return ProjectInfo{.id = space->id,
                       .name = proto::name_or_folder_name(space->name, space->path),
                       .path = space->path,
                       .github_repo = space->github_repo};
  });
}

std::optional<ChatInfo> EngineHostOps::chat(std::string_view chat_id) const {
  if (!workspace_) return std::nullopt;
  return workspace_->read([&](const registry::RegistryDoc& doc) -> std::optional<ChatInfo> {
    const std::optional<registry::Chat> chat = registry::chat_row(doc, chat_id);
    if (!chat) return std::nullopt;
    return ChatInfo{.cwd = chat->cwd, .branch = chat->branch, .archived = chat->archived};
  });
}

}  // namespace tessarin::engine::automations
