#include "engine/workspace/chat_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/read_file.hpp"
#include "base/text/unicode.hpp"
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
  const auto marker = folder / ".git";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(marker, ec)) return std::nullopt;
  auto content = fs::read_file(marker);
  if (!content) return std::nullopt;
  std::string_view rest = *content;
  std::optional<std::string_view> gitdir;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    if (line.starts_with("gitdir:")) {
      gitdir = text::trim(line.substr(7));
      break;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!gitdir) return std::nullopt;
  std::filesystem::path dir(*gitdir);
  if (!gitdir->starts_with('/')) {
    dir = std::filesystem::canonical(folder / dir, ec);
    if (ec) return std::nullopt;
  }
  const auto worktrees = dir.parent_path();
  if (worktrees.filename() != "worktrees") return std::nullopt;
  const auto dot_git = worktrees.parent_path();
  if (dot_git.filename() != ".git") return std::nullopt;
  return dot_git.parent_path();
}

bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto x = directory_identity(a);
  return x && x == directory_identity(b);
}

}  // namespace tessarin::engine::workspace
