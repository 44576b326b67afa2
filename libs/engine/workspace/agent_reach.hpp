// The bounds of an agent's calls, judged from the registry (the dispatcher's
// `AgentBounds`). The agent is the chat its call names; a chat it creates
// gets no wider sandbox than its own and works inside a project folder of
// the device it runs on (the agent's own project among them), inside a
// linked worktree of the agent's project, or in a fresh scratch folder of
// its own; it puts no message, steer or command into a chat whose sandbox
// (or the run's, for a run) is wider than its own. A command's own folder
// lies within its chat's bounds: the chat's project (its space's folder),
// that project's linked worktrees, or the chat's own folder. A checkout a
// call reads lies within its chat's bounds, or for a paired device within
// this device's spaces and their linked worktrees, and so does git's top
// level of it, read once and handed on as the place the arm works in; a
// checkout of which git reads anything else outside (git::git_read_places)
// is the plain folder. A project's linked worktrees are those its git lists
// that name it back, with every folder below them.
//
// A call whose agent chat has no row here is refused, wherever the agent
// says it runs: an origin this registry cannot see is not believed. A
// folder on this device is judged as the system will open it (links and
// ".." resolved, "~" the home folder); one on another device as written.
//
// Shared by every call; reads the registry under its lock and looks at
// the file system on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "engine/dispatch/agent_bounds.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::workspace {

struct AgentReachOptions {
  std::shared_ptr<const WorkspaceHost> registry;
  // Where "~" leads on this device.
  std::filesystem::path home;
  // The clock and environment of the git that reads a checkout libgit2
  // cannot.
  std::reference_wrapper<const rt::Clock> clock;
  env::Environment env;
};

class AgentReach final : public dispatch::AgentBounds {
public:
  explicit AgentReach(AgentReachOptions options) : options_(std::move(options)) {}

  rt::Awaitable<std::optional<std::string>> child_refusal(dispatch::AgentChat caller,
                                                          api::CreateChat child) const override;
  std::optional<std::string> work_refusal(const dispatch::AgentChat& caller, std::string_view chat_id,
                                          std::optional<doc::SandboxMode> run) const override;
  std::optional<dispatch::ChatFacts> chat(std::string_view chat_id) const override;
  rt::Awaitable<bool> folder_within_chat(std::string chat_id, std::string folder) const override;
  rt::Awaitable<std::optional<api::DiskPlace>> path_within(std::optional<std::string> chat_id, std::string folder,
                                                           dispatch::PathUse use) const override;
  std::optional<std::string> chat_folder(std::string_view chat_id) const override;
  std::optional<std::string> space_folder(std::string_view space_id) const override;

private:
  AgentReachOptions options_;
};

// The folders a call may reach on one device: folders (project folders, a
// chat's own), and the projects whose linked worktrees count as well.
struct FolderReach {
  std::vector<std::string> roots;
  std::vector<std::string> projects;
};

// Whether `folder` (a chat row's folder, as given) lies at or below one of
// the roots or inside a linked worktree of a project. `here`: the folder
// is on this device and is resolved (blocking); otherwise it is judged as
// written. A relative folder is outside.
bool folder_within(std::string_view folder, const FolderReach& reach, const std::filesystem::path& home, bool here);
// The place of `folder` when it lies within the reach: the folder itself
// (resolved, on this device) for a folder a call reads below; for a
// checkout read from it, its place on disk (git::checkout_place, read
// once), whose top level must lie within the reach too (and a separate
// git folder), else none; for a workspace's files (PathUse::Workspace) a
// top level outside leaves the plain folder. A checkout of which git reads
// anything else outside the reach is the plain folder for both.
// None when outside.
std::optional<api::DiskPlace> folder_place_within(std::string_view folder, const FolderReach& reach,
                                                  const std::filesystem::path& home, bool here);
// The folder of the reach that holds `file`, both as written and resolved
// (one of the roots, or on this device a linked worktree of a project),
// itself resolved on this device: a file read beneath it, no link followed
// on the way, is read within the reach whatever is put in its place later.
// None when outside.
std::optional<api::DiskPlace> file_root_within(std::string_view file, const FolderReach& reach,
                                               const std::filesystem::path& home, bool here);
rt::Awaitable<std::optional<api::DiskPlace>> checkout_place_within(std::string folder, FolderReach reach,
                                                                   std::filesystem::path home, bool here,
                                                                   dispatch::PathUse use, const rt::Clock& clock,
                                                                   env::Environment env);

}  // namespace tessarin::engine::workspace
