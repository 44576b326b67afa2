// The engine core: what the engine open builds. It owns the engine lock
// (released when the core goes away), the profile's folders, the state read
// at open and the handle of every service, each built by its step of the
// one ordered list of services (core/services.hpp).
//
// Shared as std::shared_ptr<EngineCore>. Every member is set by the open
// and read-only afterwards, except the sign-in state, which the stop steps
// release under its own lock.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/auth/auth.hpp"
#include "engine/auth/profile.hpp"
#include "engine/credit/commit_credit.hpp"
#include "engine/credit/run_gate.hpp"
#include "engine/core/state_files.hpp"
#include "engine/core/upload_roots.hpp"
#include "engine/dispatch/rpc_service.hpp"
#include "engine/diffs/diff_sync.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/graph/late_link.hpp"
#include "engine/files/workspace_files.hpp"
#include "engine/journal/run_journals.hpp"
#include "engine/search/search_host.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/titles.hpp"
#include "engine/lifetime/engine_lock.hpp"
#include "engine/lifetime/settings.hpp"
#include "engine/lifetime/startup_gate.hpp"
#include "engine/repos/git_avatars.hpp"
#include "engine/repos/project_actions_store.hpp"
#include "engine/repos/project_setup.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/workspace/space_watchers.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine {

// What the open is given, filled by name.
struct EngineOpen {
  EngineProfile profile;
  std::string device_id;  // read once, at the start of the run
  HarnessKind default_harness = HarnessKind::ClaudeCode;
  EngineLock lock;
  Environment env = Environment::from_process();
  // The sign-in state of the run; the open makes a development one when
  // none is given.
  std::shared_ptr<auth::Auth> auth;
  // What `EngineInfo` reports (the same as while the engine was starting).
  EngineInfo info;
  // Where the services start their tasks; none when the engine is opened
  // outside a runtime (tests), and then they start none.
  rt::Executor executor;
};

struct EngineCore {
  EngineCore() = default;
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  std::string device_id;
  std::filesystem::path data_dir;
  std::filesystem::path profile_dir;
  std::string org_id;
  std::string user_id;
  WorkspaceScope workspace_scope = WorkspaceScope::Local;
  HarnessKind default_harness = HarnessKind::ClaudeCode;
  EngineInfo info;

  // State read at open, held until the services that own it take it over.
  HarnessPrefs harness_prefs;
  // The repository context: data folder, device id, worktree settings.
  std::shared_ptr<repos::RepoContext> repos;
  std::filesystem::path scratch_dir;
  // Every project's actions (project-actions.json in the profile folder).
  std::shared_ptr<repos::ProjectActionsStore> project_actions;
  // The set-ups of new worktrees, waiting for the window to take them.
  std::shared_ptr<repos::SetupRecords> setup_records = std::make_shared<repos::SetupRecords>();
  // Authors' pictures of the history view, cached in cache/git-avatars.
  std::shared_ptr<repos::GitAvatars> avatars;
  std::shared_ptr<UploadStore> uploads;

  std::shared_ptr<harness::HarnessRegistry> harnesses;

  // Every chat's run journal, in the "journals" folder.
  std::shared_ptr<journal::RunJournals> journals;
  // Commit credit, and the gate every agent run's start request passes
  // (the run hook, then commit credit).
  std::shared_ptr<credit::CommitCredit> commit_credit;
  std::shared_ptr<credit::RunGate> run_gate;

  // The document store (docs.sqlite3): the chats and the registry snapshot.
  std::shared_ptr<sync::DocsStore> docs;
  // The chat document host, over the document store.
  std::shared_ptr<dochost::DocHost> doc_host;

  // The account registry replica and its views; the watchers of the spaces
  // this device hosts.
  std::shared_ptr<workspace::WorkspaceHost> workspace;
  std::shared_ptr<workspace::SpaceWatchers> spaces;
  // The chats' agent sessions.
  std::shared_ptr<sessions::Sessions> sessions;
  // Automatic chat titles and the title settings.
  std::shared_ptr<sessions::TitleService> titles;
  // Reads, writes, listings and watches of the checkouts' files.
  std::shared_ptr<files::WorkspaceFiles> files;
  // The checkout diffs, their live watches and the chats' turn snapshots.
  std::shared_ptr<diffs::DiffSync> diffs;
  std::shared_ptr<const repos::RepoContext> diffs_repos;

  // Workspace search: the indexes, and the targets its requests resolve
  // (those of the workspace files).
  std::shared_ptr<search::WorkspaceSearchHost> search;
  std::shared_ptr<const files::TargetContext> search_targets;

  // The links from the lower services to those built after them.
  std::shared_ptr<graph::LateLink<dochost::ChatSessions>> chat_sessions_link =
      std::make_shared<graph::LateLink<dochost::ChatSessions>>();
  std::shared_ptr<graph::LateLink<const dochost::SessionProbe>> session_probe_link =
      std::make_shared<graph::LateLink<const dochost::SessionProbe>>();
  std::shared_ptr<graph::LateLink<sessions::TurnHook>> turn_hook_link =
      std::make_shared<graph::LateLink<sessions::TurnHook>>();
  rt::WatchSender<workspace::SessionList> session_statuses{
      std::make_shared<const std::vector<registry::Session>>()};

  // The RPC service, published by the assembly once the open is done.
  std::shared_ptr<dispatch::RpcService> rpc;

  std::shared_ptr<auth::Auth> auth() const;
  void set_auth(std::shared_ptr<auth::Auth> a);

  EngineLock lock;

private:
  mutable std::mutex auth_mutex_;
  std::shared_ptr<auth::Auth> auth_;
};

// Opens the engine: runs the open step of every service in order. Blocking.
// On failure the lock is released before returning.
Result<std::shared_ptr<EngineCore>> open_engine(EngineOpen open);

}  // namespace tessarin::engine
