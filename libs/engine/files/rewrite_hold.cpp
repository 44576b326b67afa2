// The hold every workspace writer takes against the engine's own rewrites
// of a checkout: a discard or a branch switch under way is waited for a
// bounded time, and a git the engine left to finish alone refuses it.
#include <fmt/format.h>

#include "base/runtime/deadline.hpp"
#include "base/runtime/errors.hpp"
#include "engine/files/workspace_files.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::files {

rt::Awaitable<std::expected<std::vector<rt::ReadGuard>, std::string>> WorkspaceFiles::keep_rewrites_out(
    std::vector<std::filesystem::path> paths, rt::Instant deadline, std::string_view again) {
  auto held = co_await rt::with_deadline(clock(), deadline, folder_locks_.share_above(paths));
  if (!held) {
    if (rt::is_timeout(held.error()))
      co_return std::unexpected(fmt::format(
          "The checkout is being rewritten (a branch switch or a discard); {} once it has ended", again));
    co_return std::unexpected(held.error().message());
  }
  if (targets().repos)
    for (const auto& path : paths)
      if (auto refusal = targets().repos->left_git_refusal(path)) co_return std::unexpected(std::move(*refusal));
  co_return std::move(*held);
}

}  // namespace tessarin::engine::files
