/*
 * Finds and starts the set-up action for a worktree that a run has just made, and keeps the
 * outcome until it is collected. start_project_setup drives it: run_setup checks the project,
 * looks up the action and opens the terminal, and its result or error is put into SetupRecords
 * under the command id. A later take by the same chat removes that record, so an outcome is handed
 * out once. The records live in memory only and are the one state shared between calls.
 */
#include "engine/repos/project_setup.hpp"

#include <algorithm>
#include <system_error>

#include "base/runtime/blocking.hpp"

namespace tessarin::engine::repos {

namespace {

// Gives an absolute path with links resolved, so that two spellings of one folder compare equal.
// It fails when the folder does not exist, and the message begins with the path because run_setup
// resolves two of them.
Result<std::filesystem::path> canonical_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto real = std::filesystem::canonical(folder, ec);
  if (ec) return fail(folder.string() + ": " + ec.message());
  return real;
}

// The started action, none when the project has no setup action, or the
// error that takes its place in the record.
rt::Awaitable<Result<std::optional<api::StartedProjectAction>>> run_setup(const ProjectSetup& setup,
                                                                          bool registry_usable,
                                                                          const std::string& chat_id,
                                                                          const doc::WorktreeSpec& spec,
                                                                          const std::filesystem::path& worktree) {
  if (!registry_usable || !setup.find_space) co_return fail("workspace host not wired");
  // space_id is dereferenced without a test: start_project_setup calls this only when the spec has
  // one.
  auto space = setup.find_space(*spec.space_id);
  if (!space) co_return fail("Project not found");
  if (space->device_id != setup.device_id) co_return fail("Project belongs to another device");

  auto check = [store = setup.project_actions, space = *space,
                repo = spec.repo_path]() -> Result<std::pair<std::filesystem::path, std::optional<api::ProjectAction>>> {
    auto project = canonical_folder(space.path);
    if (!project) return std::unexpected(std::move(project.error()));
    auto repository = canonical_folder(repo);
    if (!repository) return std::unexpected(std::move(repository.error()));
    if (*project != *repository) return fail("Project path does not match worktree repository");
    std::optional<api::ProjectAction> action;
    // Without a store the action stays empty, which ends as "no set-up action" and not as an
    // error, even if terminals are present.
    if (store) {
      auto found = find_setup_action(*store, space.id, space.path);
      if (!found) return std::unexpected(std::move(found.error()));
      action = std::move(*found);
    }
    return std::pair{std::move(*project), std::move(action)};
  };
  auto checked = co_await rt::run_blocking(std::move(check));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto& [project, action] = *checked;
  // This comes before the terminals test, so a project with nothing to run gets an empty record
  // instead of a complaint about terminals.
  if (!action) co_return std::nullopt;
  if (!setup.terminals) co_return fail(std::string(terminals_unavailable));

  auto terminal = setup.terminals->open_setup_terminal(*action, project, worktree);
  if (!terminal) co_return std::unexpected(std::move(terminal.error()));
  // The terminal runs whether or not the chat shows it.
  (void)setup.terminals->bind_terminal_to_chat(terminal->terminal.id, chat_id);
  co_return std::move(*terminal);
}

}  // namespace

void SetupRecords::put(std::string command_id, SetupRecord record) {
  // Overwrites whatever time the caller left in the record, so the lifetime counts from the end of
  // the set-up, not from its start.
  record.written = clock_.now();
  std::lock_guard lock(mu_);
  records_.insert_or_assign(std::move(command_id), std::move(record));
}

std::optional<SetupRecord> SetupRecords::take(std::string_view chat_id, std::string_view command_id) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  // Expired records are removed only here; put does not look for them. The limit itself counts as
  // expired: a record 599 seconds old is kept, one of exactly 600 is dropped.
  std::erase_if(records_, [&](const auto& entry) { return now - entry.second.written >= setup_record_lifetime; });
  auto it = records_.find(command_id);
  // An unknown command and a record of another chat give the same empty answer.
  if (it == records_.end() || it->second.chat_id != chat_id) return std::nullopt;
  auto record = std::move(it->second);
  records_.erase(it);
  return record;
}

Result<std::optional<api::ProjectAction>> find_setup_action(const ProjectActionsStore& store,
                                                             const std::string& space_id,
                                                             const std::filesystem::path& space_folder) {
  auto actions = store.actions_for(space_id, space_folder);
  if (!actions) return std::unexpected(std::move(actions.error()));
  // The first marked action in the store's order wins; if two are marked, the second is not run.
  auto setup = std::ranges::find_if(*actions, [](const api::ProjectAction& a) { return a.run_on_worktree_create; });
  if (setup == actions->end()) return std::nullopt;
  return *setup;
}

rt::Awaitable<void> start_project_setup(const ProjectSetup& setup, bool registry_usable, std::string command_id,
                                        std::string chat_id, doc::WorktreeSpec spec,
                                        std::optional<std::filesystem::path> made) {
  // With only terminals the record stays empty, and with only a store a marked action is recorded
  // as an error.
  if (!setup.records || (!setup.project_actions && !setup.terminals)) co_return;
  SetupRecord record;
  record.chat_id = chat_id;
  if (made && spec.space_id) {
    auto started = co_await run_setup(setup, registry_usable, chat_id, spec, *made);
    // A success may itself hold no terminal, when the project has no set-up action. The record
    // then has neither terminal nor error, but is still put.
    if (started) record.terminal = std::move(*started);
    else record.error = started.error().message();
  }
  setup.records->put(std::move(command_id), std::move(record));
}

}  // namespace tessarin::engine::repos
