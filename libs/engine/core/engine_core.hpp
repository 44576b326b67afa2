// The engine core: what the engine open builds and the assembly completes.
// It owns the engine lock (released when the core goes away), the profile's
// folders, the state read at open and the shared services, and keeps the
// late-bound references the assembly fills in.
//
// Shared as std::shared_ptr<EngineCore>. Members set by the open are
// read-only afterwards; each late slot has its own lock, held only to copy
// or exchange its value.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/auth/auth.hpp"
#include "engine/auth/profile.hpp"
#include "engine/core/state_files.hpp"
#include "engine/core/upload_roots.hpp"
#include "engine/lifetime/engine_lock.hpp"
#include "engine/lifetime/settings.hpp"

namespace tessarin::engine {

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

  // State read at open, held until the services that own it take it over.
  HarnessPrefs harness_prefs;
  LimitResumes limit_resumes;
  std::filesystem::path default_worktrees_dir;
  std::optional<std::string> worktrees_override;
  WorktreeSettings worktree_settings;
  std::filesystem::path scratch_dir;
  ProjectActions project_actions;
  std::shared_ptr<UploadStore> uploads;

  // The sign-in state; the development state is made on first use when the
  // assembly bound none.
  std::shared_ptr<auth::Auth> auth();
  void set_auth(std::shared_ptr<auth::Auth> a);

  EngineLock lock;

private:
  std::mutex auth_mutex_;
  std::shared_ptr<auth::Auth> auth_;
};

// Opens the engine for `profile`: folders, device id, state files, upload
// store. Blocking. On failure the lock is released before returning.
Result<std::shared_ptr<EngineCore>> open_engine(EngineProfile profile, HarnessKind default_harness,
                                                EngineLock lock, const Environment& env);

}  // namespace tessarin::engine
