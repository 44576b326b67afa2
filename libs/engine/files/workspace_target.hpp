// Workspace targets: turning the `WorkspaceTarget` of a workspace request
// (a chat, or a space with an optional checkout) into the folder on this
// device that the request may touch and the checkout id of that folder.
// Resolution is the gate of every workspace file request: it refuses
// targets on other devices, missing rows, and folders that are not one of
// the space's checkouts (`repos::authorize_checkout`).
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
#include "engine/files/file_error.hpp"
#include "engine/repos/repo_context.hpp"
#include "rpc/error.hpp"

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
};

struct ResolvedWorkspace {
  std::string checkout_id;     // echoed as `checkoutId`
  std::filesystem::path root;  // canonical; every request path lies below it
  friend bool operator==(const ResolvedWorkspace&, const ResolvedWorkspace&) = default;
};

rt::Awaitable<FileResult<ResolvedWorkspace>> resolve_target(const TargetContext& context,
                                                           const api::WorkspaceTarget& target);

// Only the root, with the error as the RPC caller reads it: for handlers of
// other domains that need a chat's or a space's folder.
rt::Awaitable<rpc::RpcResult<std::filesystem::path>> resolve_request_target(const TargetContext& context,
                                                                           const api::WorkspaceTarget& target);

// "folder-" and the SHA-256 of the device id, 0x00, "plain-folder", 0x00
// and the folder as text: the checkout id of a folder outside git.
std::string plain_folder_checkout_id(std::string_view device_id, const std::filesystem::path& folder);

}  // namespace tessarin::engine::files
