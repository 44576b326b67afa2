/*
 * Holds the actions of all projects in memory and writes the whole set to one JSON file at each
 * change. load_project_actions reads that file, and its path and map are what the constructor
 * takes. A change works on a copy of the state, saves the copy and only then puts it in place, all
 * under the mutex. The listing a call returns is built after the lock is released, so reading a
 * project's own file holds up no other caller.
 */
#include "engine/repos/project_actions_store.hpp"

#include <algorithm>
#include <cerrno>

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/repos/project_config.hpp"
#include "engine/repos/repo_queries.hpp"
#include "engine/repos/state_file.hpp"

namespace tessarin::engine::repos {

constexpr std::string_view log_target = "tessarin_engine::project_actions";

namespace {

constexpr const char* identity_changed = "Project identity no longer matches its stored action configuration";

// `text` cut to at most `bytes` at a character boundary, without a
// trailing "-".
std::string cut_id(std::string_view text, std::size_t bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    auto next = end + text::code_point_at(text, end).size;
    // A character that would cross the limit is dropped whole: with 95 of 96 bytes used, a
    // two-byte letter is left out and the result has 95 bytes.
    if (next > bytes) break;
    end = next;
  }
  // A cut can fall just after a separator: "ab-cd" cut to 3 bytes gives "ab-", then "ab".
  auto out = std::string(text.substr(0, end));
  while (out.ends_with('-')) out.pop_back();
  return out;
}

// Both sides are compared in the form root_text gives, since that is what the entry stores; a raw
// path could differ from it where bytes were replaced.
Result<void> check_identity(const api::StoredProjectActions& entry, const std::filesystem::path& root) {
  if (entry.project_root != root_text(root)) return fail(identity_changed);
  return {};
}

}  // namespace

std::string root_text(const std::filesystem::path& root) { return git::path_text(root); }

// Builds the base id first and looks for a free variant after. "Run  Tests!" becomes "run-tests":
// the two spaces make one gap, and the "!" opens a gap that no letter closes.
std::string action_id_for(std::string_view name, const std::vector<std::string>& taken) {
  auto lowered = text::lower_full(text::trim(name));
  std::string base;
  bool gap = false;
  for (std::size_t pos = 0; pos < lowered.size();) {
    auto cp = text::code_point_at(lowered, pos);
    if (text::is_alphanumeric(cp.value)) {
      // The separator is written only once a further letter or digit arrives, which keeps it off
      // both ends.
      if (gap && !base.empty()) base += '-';
      gap = false;
      base.append(lowered, pos, cp.size);
    } else {
      gap = true;
    }
    pos += cp.size;
  }
  if (base.empty()) base = "action";
  base = cut_id(base, action_id_bytes);
  auto free = [&](const std::string& id) { return std::find(taken.begin(), taken.end(), id) == taken.end(); };
  if (free(base)) return base;
  // Ends because `taken` is finite and each n gives a different id.
  for (std::size_t n = 2;; ++n) {
    auto suffix = "-" + std::to_string(n);
    // The suffix counts towards the limit: a 96-byte base is cut to 94 bytes before "-2" is added.
    // Each try starts from the base again, so suffixes do not pile up.
    auto id = cut_id(base, action_id_bytes - suffix.size()) + suffix;
    if (free(id)) return id;
  }
}

ProjectActionsStore::ProjectActionsStore(std::filesystem::path path,
                                         std::map<std::string, api::StoredProjectActions> projects)
    : path_(std::move(path)), file_{api::project_actions_version, std::move(projects)} {}

std::string ProjectActionsStore::file_text(const api::ProjectActionsFile& file) {
  return json::write(file, json::Format::Pretty) + "\n";
}

// Writes the state it is given, not file_, so a caller can save a changed copy before adopting it.
// Callers hold the mutex, which also keeps two writes from overlapping.
Result<void> ProjectActionsStore::save(const api::ProjectActionsFile& file) const {
  if (!path_.has_parent_path()) return fail("Project Actions store has no parent");
  if (auto written = fs::write_file_atomic(path_, file_text(file)); !written) return fail(io_error(written.error()));
  return {};
}

// Returns a copy, so the caller keeps no reference into the map once the lock is gone. An unknown
// project has no root to compare, so it gives an empty list and not an error.
Result<std::vector<api::ProjectAction>> ProjectActionsStore::actions_for(const std::string& project_id,
                                                                         const std::filesystem::path& root) const {
  std::lock_guard lock(mutex_);
  auto it = file_.projects.find(project_id);
  if (it == file_.projects.end()) return std::vector<api::ProjectAction>{};
  if (auto ok = check_identity(it->second, root); !ok) return std::unexpected(std::move(ok.error()));
  return it->second.actions;
}

Result<api::ProjectActionList> ProjectActionsStore::list(const std::string& project_id,
                                                         const std::filesystem::path& root) const {
  auto actions = actions_for(project_id, root);
  if (!actions) return std::unexpected(std::move(actions.error()));
  return read_project_config(project_id, root, std::move(*actions));
}

Result<api::ProjectActionList> ProjectActionsStore::upsert(const std::string& project_id,
                                                           const std::filesystem::path& root,
                                                           const std::optional<std::string>& action_id,
                                                           api::ProjectActionDraft draft) {
  // Checked before the lock is taken: a bad draft neither waits for other callers nor touches the
  // state.
  auto valid = validate_action(std::move(draft));
  if (!valid) return std::unexpected(std::move(valid.error()));
  std::vector<api::ProjectAction> actions;
  {
    std::lock_guard lock(mutex_);
    auto copy = file_;
    // An entry already there keeps its stored root, which the next check compares with the given
    // one; a new entry takes the given root and passes. It exists only in the copy, so a later
    // error leaves no empty project behind.
    auto [it, made] = copy.projects.try_emplace(project_id, api::StoredProjectActions{root_text(root), {}});
    auto& entry = it->second;
    if (auto ok = check_identity(entry, root); !ok) return std::unexpected(std::move(ok.error()));
    api::ProjectAction* existing = nullptr;
    if (!action_id) {
      // The limit applies to additions only; a project with 50 actions can still have them edited.
      if (entry.actions.size() >= project_actions_limit) return fail("A project can have at most 50 actions");
    } else {
      auto found = std::find_if(entry.actions.begin(), entry.actions.end(),
                                [&](const api::ProjectAction& a) { return a.id == *action_id; });
      if (found == entry.actions.end()) return fail("Project action not found");
      existing = &*found;
    }
    // At most one action of a project runs when a worktree is created.
    if (valid->run_on_worktree_create)
      for (auto& a : entry.actions) a.run_on_worktree_create = false;
    // The pointer into entry.actions is still good here, as nothing has resized the vector since
    // the search. The id is kept even when the name changes, so references to the action survive a
    // rename.
    if (existing) {
      *existing = {existing->id, valid->name, valid->command, valid->icon, valid->run_on_worktree_create};
    } else {
      // Ids are unique within one project, not across projects.
      std::vector<std::string> taken;
      for (const auto& a : entry.actions) taken.push_back(a.id);
      entry.actions.push_back(
          {action_id_for(valid->name, taken), valid->name, valid->command, valid->icon, valid->run_on_worktree_create});
    }
    // Saving comes before the swap below: if the write fails, memory still matches the old file.
    if (auto saved = save(copy); !saved) return std::unexpected(std::move(saved.error()));
    // Taken before the move, because `entry` refers into `copy`.
    actions = entry.actions;
    file_ = std::move(copy);
  }
  return read_project_config(project_id, root, std::move(actions));
}

Result<api::ProjectActionList> ProjectActionsStore::remove(const std::string& project_id,
                                                           const std::filesystem::path& root,
                                                           const std::string& action_id) {
  std::vector<api::ProjectAction> actions;
  {
    std::lock_guard lock(mutex_);
    auto copy = file_;
    auto it = copy.projects.find(project_id);
    if (it == copy.projects.end()) return fail("Project action not found");
    if (auto ok = check_identity(it->second, root); !ok) return std::unexpected(std::move(ok.error()));
    // Removing the last action leaves the project's entry in place with an empty list, so the id
    // stays bound to its root.
    auto removed = std::erase_if(it->second.actions, [&](const api::ProjectAction& a) { return a.id == action_id; });
    if (removed == 0) return fail("Project action not found");
    if (auto saved = save(copy); !saved) return std::unexpected(std::move(saved.error()));
    actions = it->second.actions;
    file_ = std::move(copy);
  }
  return read_project_config(project_id, root, std::move(actions));
}

Result<ProjectActions> load_project_actions(const std::filesystem::path& profile_dir) {
  ProjectActions store{profile_dir / "project-actions.json", {}};
  auto text = fs::read_file_if_exists(store.path);
  // An error without a code is reported as EIO, since code 0 would read as success.
  if (!text) return fail(Error::io(Error::os(text.error().code() ? text.error().code().value() : EIO)));
  // No file yet: the store is empty but carries its path, so the first save can create the file.
  if (!*text) return store;
  auto file = api::read_project_actions_file(**text);
  if (!file) {
    LOG_WARN(log_target, "invalid project Actions store; starting empty",
             {"path", store.path.string()}, {"error", file.error().message()});
    set_aside_unreadable(store.path, "tessarin_engine::project_actions", "project Actions store", file.error());
    return store;
  }
  // Checked before the projects are taken over, so entries of another version never reach the
  // store.
  if (file->version != api::project_actions_version) {
    LOG_WARN(log_target, "unsupported project Actions store version; starting empty",
             {"path", store.path.string()}, {"version", file->version});
    set_aside_unreadable(store.path, "tessarin_engine::project_actions", "project Actions store",
                          Error("unsupported version"));
    return store;
  }
  store.projects = std::move(file->projects);
  return store;
}

}  // namespace tessarin::engine::repos
