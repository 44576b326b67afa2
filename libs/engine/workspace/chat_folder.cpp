#include "engine/workspace/chat_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text/unicode.hpp"
#include "engine/git/checkout_place.hpp"
#include "engine/repos/repo_queries.hpp"
#include "proto/paths_and_schedules.hpp"

namespace tessarin::engine::workspace {

namespace {

// Device and inode of a folder opened for reading.
std::optional<std::pair<dev_t, ino_t>> directory_identity(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

std::string chat_scratch_cwd(std::string_view folder, std::string_view chat_id, std::int64_t now_ms) {
  if (proto::is_scratch_path(folder)) return std::string(text::trim(folder));
  return proto::dated_slug(chat_id, Timestamp{std::chrono::milliseconds(now_ms)});
}

std::optional<std::filesystem::path> linked_worktree_main_root(const std::filesystem::path& folder) {
  // The git folder must be one of the main repository's worktrees that
  // names this `.git` back: the "gitdir:" line alone proves nothing.
  const auto git_dir = git::named_git_dir(folder);
  if (!git_dir) return std::nullopt;
  const auto common = git::common_git_dir(*git_dir);
  if (common == *git_dir || common.filename() != ".git") return std::nullopt;
  const auto root = git::canonical_or_same(folder);
  if (!git::ordinary_checkout(root, root, *git_dir)) return std::nullopt;
  return common.parent_path();
}

bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto x = directory_identity(a);
  return x && x == directory_identity(b);
}

}  // namespace tessarin::engine::workspace
