/*
 * Recognises a linked git worktree by reading its ".git" file and walking up from the path named
 * there, then compares the repository found with the wanted one.
 */
#include "engine/sessions/worktree_reuse.hpp"

#include <string>

#include "base/fs/read_file.hpp"

namespace tessarin::engine::sessions {

std::optional<std::filesystem::path> worktree_main_repo(const std::filesystem::path& folder) {
  std::error_code ec;
  auto dot_git = folder / ".git";
  // A main checkout has a ".git" directory, so it stops here, as does a missing folder.
  if (!std::filesystem::is_regular_file(dot_git, ec)) return std::nullopt;
  auto text = fs::read_file(dot_git);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("gitdir: ")) continue;
    std::filesystem::path gitdir = line.substr(8);
    while (!gitdir.empty() && !gitdir.has_filename()) gitdir = gitdir.parent_path();
    // For "/r/.git/worktrees/a" the two parents are "/r/.git/worktrees" and "/r/.git", giving
    // "/r". A submodule's "/r/.git/modules/a" fails the name check.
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
  // Compares file identity, so a symlink to the repository matches; a path that cannot be examined
  // gives false.
  return std::filesystem::equivalent(*main, std::filesystem::path(repo), ec) && !ec;
}

}  // namespace tessarin::engine::sessions
