// The setup action of a project's new worktree: when a run makes a worktree
// for a project of this device, the project's action marked to run on
// worktree creation is started for it in a terminal bound to the chat, and
// the outcome (the terminal, or why there is none) waits under the run
// command's id until the window takes it.
//
// Terminals are reached through `SetupTerminals`; an engine without them
// records "Terminals are not available on this device" for a project that
// has a setup action. `SetupRecords` is safe for concurrent use (one mutex,
// held only to store or take a record); `start_project_setup` runs the
// file-system checks and the store lookup on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/repos/project_actions.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/run_request.hpp"
#include "doc/registry/tables.hpp"
#include "engine/repos/project_actions_store.hpp"

namespace tessarin::engine::repos {

inline constexpr std::string_view terminals_unavailable = "Terminals are not available on this device";

// A waiting set-up is dropped once it is this old.
inline constexpr auto setup_record_lifetime = std::chrono::seconds(600);

struct SetupRecord {
  std::string chat_id;
  std::optional<api::StartedProjectAction> terminal;
  std::optional<std::string> error;
  rt::Instant written{};
};

class SetupRecords {
public:
  explicit SetupRecords(const rt::Clock& clock) : clock_(clock) {}

  // Stamps the record with the time and replaces any earlier one of the
  // command.
  void put(std::string command_id, SetupRecord record);
  // The command's record when it belongs to the chat (taken out); a record
  // of another chat stays. Expired records go first.
  std::optional<SetupRecord> take(std::string_view chat_id, std::string_view command_id);

private:
  const rt::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, SetupRecord, std::less<>> records_;  // under mu_
};

// What runs a setup action in a terminal; absent on an engine without
// terminals.
class SetupTerminals {
public:
  virtual ~SetupTerminals() = default;
  // A terminal of 120 columns and 32 rows in `worktree` running the action,
  // with the project and worktree folders in its environment.
  virtual Result<api::StartedProjectAction> open_setup_terminal(const api::ProjectAction& action,
                                                                const std::filesystem::path& project,
                                                                const std::filesystem::path& worktree) = 0;
  // Fails when the terminal is gone.
  virtual Result<void> bind_terminal_to_chat(std::string_view terminal_id, std::string_view chat_id) = 0;
  // A terminal of `cols` by `rows` in `worktree` running the action, with
  // the worktree folder in its environment when `always_worktree` is set or
  // it is not the project's own folder. Blocking (starts the shell).
  virtual Result<api::StartedProjectAction> open_action_terminal(const api::ProjectAction& action,
                                                                 const std::filesystem::path& project,
                                                                 const std::filesystem::path& worktree,
                                                                 std::uint16_t cols, std::uint16_t rows,
                                                                 bool always_worktree) {
    (void)action, (void)project, (void)worktree, (void)cols, (void)rows, (void)always_worktree;
    return fail(std::string(terminals_unavailable));
  }
};

struct ProjectSetup {
  std::string device_id;
  // The registry's row of a space; none while the registry is not usable.
  std::function<std::optional<registry::Space>(std::string_view space_id)> find_space;
  // None with no terminals either: nothing is ever recorded.
  std::shared_ptr<ProjectActionsStore> project_actions;
  std::shared_ptr<SetupTerminals> terminals;
  std::shared_ptr<SetupRecords> records;
};

// The project's first action marked to run on worktree creation, if any.
// Blocking (reads the store's file state).
Result<std::optional<api::ProjectAction>> find_setup_action(const ProjectActionsStore& store,
                                                             const std::string& space_id,
                                                             const std::filesystem::path& space_folder);

// Records the set-up of the run command `command_id` for `chat_id`. Without
// a new worktree (`made`: the run reused a folder) the record is empty;
// otherwise the project is checked ("workspace host not wired" while
// `registry_usable` is false, "Project not found", "Project belongs to
// another device", "Project path does not match worktree repository", a
// file-system error), its setup action looked up and started. Any failure
// becomes the record's error: a set-up never fails the run.
rt::Awaitable<void> start_project_setup(const ProjectSetup& setup, bool registry_usable, std::string command_id,
                                        std::string chat_id, doc::WorktreeSpec spec,
                                        std::optional<std::filesystem::path> made);

}  // namespace tessarin::engine::repos
