// The project actions of every project, kept in project-actions.json and
// bound to each project's root folder: a project id (the space id) whose
// stored root differs from the given one is refused, so an id is never
// silently reused for another folder.
//
// One mutex guards the store; a change holds it from reading the entry
// until the new file has replaced the old one (atomically) and the new
// contents are in place, so the file always matches a state the store had
// and a failed write changes nothing. Every operation touches the disk:
// callers run them on a blocking thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/repos/project_actions.hpp"
#include "base/error.hpp"

namespace tessarin::engine::repos {

inline constexpr std::size_t project_actions_limit = 50;
inline constexpr std::size_t action_id_bytes = 96;

// The id made from an action's (trimmed) name: Unicode lower case, letters
// and digits kept, other runs as one "-" (never first or last), "action"
// when empty, at most 96 bytes, then "-2", "-3", ... until it is not in
// `taken`.
std::string action_id_for(std::string_view name, const std::vector<std::string>& taken);

// A folder as the store keeps it (invalid UTF-8 replaced by U+FFFD).
std::string root_text(const std::filesystem::path& root);

// `project-actions.json` in the profile folder, as the open reads it (through
// its one reader, api::read_project_actions_file).
struct ProjectActions {
  std::filesystem::path path;  // where later saves go
  std::map<std::string, api::StoredProjectActions> projects;
};
// Empty when missing (silently) or invalid / another version (with a
// warning; the file is then set aside as project-actions.json.unreadable so
// the first change does not overwrite it); an I/O error when the file exists
// and cannot be read.
Result<ProjectActions> load_project_actions(const std::filesystem::path& profile_dir);

class ProjectActionsStore {
public:
  // `projects` as the engine open read them from `path`.
  ProjectActionsStore(std::filesystem::path path, std::map<std::string, api::StoredProjectActions> projects);

  const std::filesystem::path& path() const noexcept { return path_; }

  // The project's actions (empty when it has none).
  Result<std::vector<api::ProjectAction>> actions_for(const std::string& project_id,
                                                      const std::filesystem::path& root) const;
  // actions_for with the project's own tessarin.json.
  Result<api::ProjectActionList> list(const std::string& project_id, const std::filesystem::path& root) const;
  // Adds (no id) or replaces (`action_id`) an action.
  Result<api::ProjectActionList> upsert(const std::string& project_id, const std::filesystem::path& root,
                                        const std::optional<std::string>& action_id, api::ProjectActionDraft draft);
  Result<api::ProjectActionList> remove(const std::string& project_id, const std::filesystem::path& root,
                                        const std::string& action_id);

  // The file's text: two-space indented, ending with a line break.
  static std::string file_text(const api::ProjectActionsFile& file);

private:
  Result<void> save(const api::ProjectActionsFile& file) const;

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  api::ProjectActionsFile file_;
};

}  // namespace tessarin::engine::repos
