/*
 * Turns a chat or space target into the checkout that serves it: an id, a root folder, and git's
 * folders where there are any. resolve_target() picks the chat or space route, which reads the
 * registry, checks the folder against the space's root or makes the chat's own folder ready, and
 * then builds the ResolvedWorkspace. fenced() runs last, refusing a root inside the data folder
 * and attaching the fence where the data folder lies below the root. The check_request_path()
 * functions later rely on that attached fence.
 */
#include "engine/files/workspace_target.hpp"

#include <system_error>

#include "base/runtime/blocking.hpp"
#include "doc/registry/tables.hpp"
#include "engine/files/file_facts.hpp"
#include "engine/repos/chat_folder.hpp"
#include "engine/repos/checkout_auth.hpp"
#include "engine/repos/find_checkout.hpp"
#include "engine/repos/repo_queries.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::files {

namespace {

// Copies of the row's fields, so they can be used after the registry read has ended and across
// waits.
struct ChatFacts {
  std::string device_id;
  std::optional<std::string> space_id;
  // Optional: a chat in a space is refused without it, any other chat falls back to "~".
  std::optional<std::string> cwd;
};
struct SpaceFacts {
  std::string device_id;
  std::string path;
};

std::optional<ChatFacts> read_chat(const TargetContext& c, std::string_view id) {
  return c.registry->read([&](const registry::RegistryDoc& doc) -> std::optional<ChatFacts> {
    auto row = registry::chat_row(doc, id);
    if (!row) return std::nullopt;
    return ChatFacts{row->device_id, row->space_id, row->cwd};
  });
}

std::optional<SpaceFacts> read_space(const TargetContext& c, std::string_view id) {
  return c.registry->read([&](const registry::RegistryDoc& doc) -> std::optional<SpaceFacts> {
    auto row = registry::space_row(doc, id);
    if (!row) return std::nullopt;
    return SpaceFacts{row->device_id, row->path};
  });
}

// A space's folder on this device: its own, or the override for a space
// hosted elsewhere.
FileResult<std::filesystem::path> space_root(const TargetContext& c, const SpaceFacts& space,
                                             std::string_view elsewhere) {
  // The override is looked at only for a space of another device; this device's own spaces keep
  // their recorded path.
  if (space.device_id == c.repos->device_id) return std::filesystem::path(space.path);
  if (c.space_folder_override) return *c.space_folder_override;
  return file_fail(FileErrorKind::Outside, std::string(elsewhere));
}

// `folder` is a space's folder or one of its worktrees (canonical): it is
// served as its checkout, from git's top level (a package of a larger
// repository lists, reads and diffs as one checkout), where the repository
// is an ordinary one; a `.git` that names another work tree or another
// repository's git folder leaves it the plain folder it is
// (git::checkout_place). A caller with bounds reaches it only when that
// top level lies within them (the bound check).
// Where the bound check read the place already (`judged`), that place is
// the one served; a folder that no longer lies in it is refused.
rt::Awaitable<FileResult<ResolvedWorkspace>> checkout_of(const TargetContext& c, std::filesystem::path folder,
                                                         const api::DiskPlace* judged) {
  if (judged) {
    // The folder was resolved again since the bound check, so it may now lead elsewhere, for
    // instance through a changed link.
    if (!path_is_under(folder, judged->root))
      co_return file_fail(FileErrorKind::Invalid, "the workspace folder changed while the request was checked");
    if (judged->git_dir)
      co_return ResolvedWorkspace{git::device_path_digest(c.repos->device_id, *judged->git_dir), judged->root,
                                  std::nullopt, judged->git_dir, judged->common_dir};
    // A judged place without a git folder is served as a plain folder; git is not asked again.
    co_return ResolvedWorkspace{plain_folder_checkout_id(c.repos->device_id, judged->root), judged->root};
  }
  auto git = co_await repos::find_checkout(*c.repos, folder);
  if (git)
    co_return ResolvedWorkspace{git->checkout_id, git->root, std::nullopt, git->git_dir,
                                git->common_dir.empty() ? std::nullopt : std::optional(git->common_dir)};
  // Where no checkout is found, the folder itself is the root and names the id.
  co_return ResolvedWorkspace{plain_folder_checkout_id(c.repos->device_id, folder), folder};
}

// Needs t.space_id to be set, which resolve_unfenced() has checked.
rt::Awaitable<FileResult<ResolvedWorkspace>> resolve_space(const TargetContext& c, const api::WorkspaceTarget& t) {
  auto space = read_space(c, *t.space_id);
  if (!space) co_return file_fail(FileErrorKind::NotFound, "space not found");
  auto root = space_root(c, *space, "space belongs to another device");
  if (!root) co_return std::unexpected(root.error());
  // Without a checkoutPath the space's own root is the candidate, and it goes through the same
  // authorisation.
  std::filesystem::path candidate = t.checkout_path ? std::filesystem::path(*t.checkout_path) : *root;
  auto folder = co_await repos::authorize_checkout(*root, candidate, git::query_options(c.repos->clock, c.repos->env));
  if (!folder) co_return file_fail(FileErrorKind::Invalid, "checkoutPath is not a workspace checkout");
  // Looked up by the name the request or the space record uses, not by the resolved folder. With
  // an override in use, that is still the recorded space path.
  const auto* judged = api::place_named(t.judged, t.checkout_path ? *t.checkout_path : space->path);
  co_return co_await checkout_of(c, *folder, judged);
}

// Touches the disk, so resolve_chat() runs it on the blocking pool.
FileResult<std::filesystem::path> scratch_or_plain_folder(const TargetContext& c, const std::string& text) {
  auto folder = repos::ensure_chat_folder(text, c.repos->scratch_root(), repos::home_lookup(c.repos->env));
  if (!folder) return file_fail(FileErrorKind::NotFound, folder.error().message());
  if (folder->empty() || folder->front() != '/') return file_fail(FileErrorKind::Invalid, "chat folder must be absolute");
  std::error_code ec;
  // Links are resolved so that two spellings of one folder get the same checkout id, which is
  // hashed from the path.
  auto canonical = std::filesystem::canonical(*folder, ec);
  if (ec) return file_fail(FileErrorKind::Io, "chat folder is unavailable: " + system_text(ec.value()));
  // A failed look also lands here, since the error code form returns false instead of throwing.
  if (!std::filesystem::is_directory(canonical, ec))
    return file_fail(FileErrorKind::Invalid, "chat folder is not a directory");
  return canonical;
}

// Needs t.chat_id to be set. A chat in a space is served as that space's checkout, any other chat
// as a plain folder.
rt::Awaitable<FileResult<ResolvedWorkspace>> resolve_chat(const TargetContext& c, const api::WorkspaceTarget& t) {
  auto chat = read_chat(c, *t.chat_id);
  if (!chat) co_return file_fail(FileErrorKind::NotFound, "chat not found");
  if (chat->device_id != c.repos->device_id) co_return file_fail(FileErrorKind::Outside, "chat belongs to another device");
  if (chat->space_id) {
    if (!chat->cwd) co_return file_fail(FileErrorKind::NotFound, "chat has no workspace folder");
    auto space = read_space(c, *chat->space_id);
    if (!space) co_return file_fail(FileErrorKind::NotFound, "chat workspace space not found");
    auto root = space_root(c, *space, "chat space belongs to another device");
    if (!root) co_return std::unexpected(root.error());
    // The chat's folder must be a checkout of its space. A refusal is Outside here, where
    // resolve_space() answers Invalid for a path the caller named.
    auto folder = co_await repos::authorize_checkout(*root, *chat->cwd, git::query_options(c.repos->clock, c.repos->env));
    if (!folder) co_return file_fail(FileErrorKind::Outside, "chat folder is not a workspace checkout");
    co_return co_await checkout_of(c, *folder, api::place_named(t.judged, *chat->cwd));
  }
  auto text = chat->cwd.value_or("~");
  // Holds the context by reference, which is sound because the job is awaited before this
  // coroutine goes on.
  auto ensure = [&c, text] { return scratch_or_plain_folder(c, text); };
  auto folder = co_await rt::run_blocking(std::move(ensure));
  // Two layers of failure: here the job itself could not run, on the next line it ran and refused
  // the folder.
  if (!folder) co_return file_fail(FileErrorKind::Io, folder.error().message());
  if (!*folder) co_return std::unexpected(folder->error());
  // The id is a plain folder's even if the folder lies in a git repository, since git is not asked
  // on this route.
  ResolvedWorkspace plain{plain_folder_checkout_id(c.repos->device_id, **folder), **folder};
  if (const auto* judged = api::place_named(t.judged, text)) {
    if (!path_is_under(plain.root, judged->root))
      co_return file_fail(FileErrorKind::Invalid, "the workspace folder changed while the request was checked");
    // The judged place is only carried along; root and id stay those of the chat's folder, unlike
    // in checkout_of().
    plain.judged = *judged;
  }
  co_return plain;
}

rt::Awaitable<FileResult<ResolvedWorkspace>> resolve_unfenced(const TargetContext& context,
                                                             const api::WorkspaceTarget& target) {
  // Equal means both or neither is set, and either way the target is unclear.
  if (target.chat_id.has_value() == target.space_id.has_value())
    co_return file_fail(FileErrorKind::Invalid, "workspace target needs exactly one of chatId or spaceId");
  if (target.chat_id && target.checkout_path)
    co_return file_fail(FileErrorKind::Invalid, "checkoutPath applies only to a space target");
  if (target.space_id) co_return co_await resolve_space(context, target);
  co_return co_await resolve_chat(context, target);
}

// A root inside the data folder is refused; one that holds it keeps the
// fence for its paths.
FileResult<ResolvedWorkspace> fenced(const TargetContext& c, ResolvedWorkspace workspace) {
  auto fence = data_folder_fence(c);
  if (auto inside = fence.check(workspace.root); !inside) return std::unexpected(inside.error());
  // With the data folder at /h/data, a root of /h/data/x was refused above, /h keeps the fence,
  // and /srv gets none because no path below it can name the data folder.
  if (fence.lies_below(workspace.root)) workspace.fence = std::move(fence);
  return workspace;
}

}  // namespace

// Hashes device id, a fixed tag and the path with NUL bytes between them, so device "d1" and
// folder "/w" give "folder-" plus the hash of d1, NUL, plain-folder, NUL, /w. The folder should be
// canonical, as another spelling gives another id.
std::string plain_folder_checkout_id(std::string_view device_id, const std::filesystem::path& folder) {
  std::string bytes(device_id);
  bytes += '\0';
  bytes += "plain-folder";
  bytes += '\0';
  bytes += git::path_text(folder);
  return "folder-" + content_hash(bytes);
}

rt::Awaitable<FileResult<ResolvedWorkspace>> resolve_target(const TargetContext& context,
                                                           const api::WorkspaceTarget& target) {
  auto resolved = co_await resolve_unfenced(context, target);
  if (!resolved) co_return resolved;
  // The fence needs the final root, which may be git's top level above the folder that was asked
  // for, so it is applied after resolving.
  co_return fenced(context, std::move(*resolved));
}

DataFolderFence data_folder_fence(const TargetContext& context) {
  // A fence set in the context wins; otherwise one is made from the data folder on each call.
  return context.fence ? *context.fence : DataFolderFence::of(context.repos->data_dir);
}

FileResult<void> check_request_path(const ResolvedWorkspace& workspace, const WorkspacePath& path,
                                    bool whole_tree) {
  // No fence means that fenced() found the data folder not below this root, so the workspace must
  // come from resolve_target().
  if (!workspace.fence) return {};
  return workspace.fence->check(workspace.root, path, whole_tree);
}

FileResult<void> check_request_path(const ResolvedWorkspace& workspace, std::string_view absolute) {
  if (!workspace.fence) return {};
  // Folds "." and ".." in the text alone; the normalising neither reads the disk nor follows
  // links.
  return workspace.fence->check(std::filesystem::path(std::string(absolute)).lexically_normal());
}

// For callers that need just the root: id, git folders and fence are dropped, and a file error is
// turned into the general error type.
rt::Awaitable<Result<std::filesystem::path>> resolve_request_target(const TargetContext& context,
                                                                   const api::WorkspaceTarget& target) {
  auto resolved = co_await resolve_target(context, target);
  if (!resolved) co_return fail(to_error(resolved.error()));
  co_return std::move(resolved->root);
}

}  // namespace tessarin::engine::files
