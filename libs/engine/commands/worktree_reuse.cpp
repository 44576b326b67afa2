/*
 * Finds the main repository of a linked git worktree by reading its .git file, without running
 * git.
 */
#include "engine/commands/worktree_reuse.hpp"

#include <fstream>
#include <string>

namespace tessarin::engine::commands {

std::optional<std::filesystem::path> worktree_main_repo(const std::filesystem::path& folder) {
  std::error_code ec;
  auto dot_git = folder / ".git";
  // In a main checkout .git is a directory, so it gives none.
  if (!std::filesystem::is_regular_file(dot_git, ec)) return std::nullopt;
  std::ifstream in(dot_git);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("gitdir: ")) continue;
    // Trailing slashes are dropped first. "gitdir: /src/app/.git/worktrees/fix" then leads to
    // /src/app.
    std::filesystem::path gitdir = line.substr(8);
    while (!gitdir.empty() && !gitdir.has_filename()) gitdir = gitdir.parent_path();
    auto worktrees = gitdir.parent_path();
    auto git = worktrees.parent_path();
    if (worktrees.filename() != "worktrees" || git.filename() != ".git") return std::nullopt;
    return git.parent_path();
  }
  return std::nullopt;
}

bool is_worktree_of(std::string_view folder, std::string_view repo) {
  auto main = worktree_main_repo(std::filesystem::path(folder));
  if (!main) return false;
  std::error_code ec;
  // Compares the files themselves, so a symlinked path matches; a missing path gives false.
  return std::filesystem::equivalent(*main, std::filesystem::path(repo), ec) && !ec;
}

}  // namespace tessarin::engine::commands
