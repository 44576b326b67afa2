// The RPC arms of the repository domain: ListRepos, AddRepo, CreateRepo,
// CloneRepo, ListBranches, ListRefs, ListGitHistory, SearchGitHistory,
// SwitchRef, FetchAll, GetWorktreeSettings, SetWorktreeSettings,
// CreateWorktree, DeleteWorktree, ResolveGitAvatars, and the project action
// arms ListProjectActions, UpsertProjectAction, DeleteProjectAction and
// RunProjectAction.
//
// The arms share the services below, which must be safe for concurrent use
// (each is); they keep no state of their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "api/terminals/terminal_params.hpp"
#include "doc/registry/tables.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/repos/clone_credentials.hpp"
#include "engine/repos/project_actions_store.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::repos {

class GitAvatars;
class SetupTerminals;

struct RepoServices {
  std::shared_ptr<RepoContext> context;
  // Called after a successful FetchAll: remote refs moved, so every watched
  // checkout is looked at again. Optional.
  std::function<void()> fetched;
  // The registry's space row of an id (the project spaces of the project
  // action and worktree arms). Without it no space resolves.
  std::function<std::optional<registry::Space>(std::string_view space_id)> find_space;
  // The registry's chat row of an id (RunProjectAction). Without it no chat
  // is found.
  std::function<std::optional<registry::Chat>(std::string_view chat_id)> find_chat;
  std::shared_ptr<ProjectActionsStore> project_actions;
  std::shared_ptr<GitAvatars> avatars;
  // Where project actions run; none: "Terminals are not available on this
  // device".
  std::shared_ptr<SetupTerminals> terminals;
  // GitHub's credentials refreshed before a clone; none: no credentials
  // service, the clone goes without a note.
  std::shared_ptr<const CloneCredentials> clone_credentials;
};

Result<void> register_repo_methods(dispatch::MethodTableBuilder& table, RepoServices services);

// A space's canvas chat is this prefix and the space id.
inline constexpr std::string_view canvas_chat_prefix = api::canvas_chat_prefix;

// The project space of a request: "Project space not found", or "Project
// space belongs to another device" when this device does not host it.
Result<registry::Space> resolve_project_space(const RepoServices& services, std::string_view space_id);

// The arms of the project actions and of CreateWorktree / DeleteWorktree
// (project_methods.cpp).
Result<void> register_project_methods(dispatch::MethodTableBuilder& table, const RepoServices& services);

}  // namespace tessarin::engine::repos
