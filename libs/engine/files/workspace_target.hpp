// Workspace targets: turning the `WorkspaceTarget` of a workspace request
// (a chat, or a space with an optional checkout) into the folder on this
// device that the request may touch and the checkout id of that folder.
// Resolution is the gate of every workspace file request: it refuses
// targets on other devices, missing rows, folders that are not one of the
// space's checkouts (`repos::authorize_checkout`) and folders inside the
// engine's data folder; a folder that holds the data folder comes with its
// fence, which every path of the request is checked against
// (`check_request_path`).
//
// Nothing is kept between requests: every request resolves again. Safe to
// run any number at once; the registry is read under its own lock only for
// the read, git runs as child processes, path checks on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/files/workspace_file_params.hpp"
#include "base/runtime/task.hpp"
#include "engine/files/data_folder_fence.hpp"
#include "engine/files/file_error.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::workspace {
class WorkspaceHost;
}

namespace tessarin::engine::files {

// What resolution reads; built once by the engine and shared.
struct TargetContext {
  std::shared_ptr<const workspace::WorkspaceHost> registry;
  // This device's id, the data folder (its "scratch" root) and git's clock.
  std::shared_ptr<const repos::RepoContext> repos;
  // The folder that stands for a space hosted on another device (spaces
  // only, never chats); absent on an ordinary engine.
  std::optional<std::filesystem::path> space_folder_override;
  // The data folder's fence; made from `repos` at each resolution when
  // absent.
  std::shared_ptr<const DataFolderFence> fence;
};

struct ResolvedWorkspace {
  std::string checkout_id;     // echoed as `checkoutId`
  std::filesystem::path root;  // canonical; every request path lies below it
  // Set when the engine's data folder lies below the root.
  std::optional<DataFolderFence> fence;
  // The git folder of a checkout (none for a plain folder): git working in
  // it is pinned to this and the root, as resolved here.
  std::optional<std::filesystem::path> git_dir = std::nullopt;
  // The common git folder judged with `git_dir` (a linked worktree's
  // `commondir` as it was read then), which git is pinned to as well.
  std::optional<std::filesystem::path> common_dir = std::nullopt;
  // Of a chat outside every space, served as its plain folder: the place the
  // bound check read of it (a caller with bounds), where what git reads of
  // it is read, and not again. None for the window.
  std::optional<api::DiskPlace> judged = std::nullopt;
  friend bool operator==(const ResolvedWorkspace&, const ResolvedWorkspace&) = default;
};

// The context's fence of the data folder (made from `repos` when it has
// none).
DataFolderFence data_folder_fence(const TargetContext& context);

// "path is inside the engine's data folder" (Outside) for a request path
// below the workspace's root that leads into the data folder (or, with
// `whole_tree`, holds it).
FileResult<void> check_request_path(const ResolvedWorkspace& workspace, const WorkspacePath& path,
                                    bool whole_tree = false);
// The same for a chat's absolute path as written, before it is located:
// of a path there the caller learns nothing, not even whether it exists.
FileResult<void> check_request_path(const ResolvedWorkspace& workspace, std::string_view absolute);

rt::Awaitable<FileResult<ResolvedWorkspace>> resolve_target(const TargetContext& context,
                                                           const api::WorkspaceTarget& target);

// Only the root, with the error as a handler's failure (to_error): for
// handlers of other domains that need a chat's or a space's folder.
rt::Awaitable<Result<std::filesystem::path>> resolve_request_target(const TargetContext& context,
                                                                           const api::WorkspaceTarget& target);

// "folder-" and the SHA-256 of the device id, 0x00, "plain-folder", 0x00
// and the folder as text: the checkout id of a folder outside git.
std::string plain_folder_checkout_id(std::string_view device_id, const std::filesystem::path& folder);

}  // namespace tessarin::engine::files
