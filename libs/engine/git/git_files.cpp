#include "engine/git/git_files.hpp"

#include <git2.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <string_view>

#include "base/fs/regular_file.hpp"
#include "base/text/unicode.hpp"
#include "engine/git/checkout_place.hpp"

namespace tessarin::engine::git {

namespace {

// Far more than a `HEAD` holds.
constexpr std::size_t head_cap = 4096;

constexpr std::string_view opened_by_name[] = {"commondir", "gitdir", "HEAD", "index", "config", "config.worktree",
                                               "packed-refs", "info/exclude", "objects/info/alternates"};

// A regular file where libgit2 would open it (links followed), or nothing
// its open() could wait on: a name that is missing or cannot be looked at
// fails to open at once.
bool missing_or_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

// The branch `HEAD` names below "refs/", if it names one.
std::optional<std::string> head_branch(const std::filesystem::path& git_dir) {
  auto head = fs::read_regular_file(git_dir / "HEAD", {.cap = head_cap, .final_link = fs::FinalLink::follow});
  if (!head) return std::nullopt;
  const auto body = text::trim(*head);
  if (!body.starts_with("ref:")) return std::nullopt;
  const auto name = text::trim(body.substr(4));
  if (!name.starts_with("refs/")) return std::nullopt;
  return std::string(name);
}

std::optional<std::filesystem::path> discovered_git_dir(const std::filesystem::path& folder, bool search) {
  static std::once_flag init;
  std::call_once(init, [] { git_libgit2_init(); });
  std::error_code ec;
  // Without a search the lookup stops at the folder itself.
  std::string ceiling;
  if (!search) ceiling = std::filesystem::canonical(folder, ec).parent_path().string();
  if (ec) return std::nullopt;
  git_buf found = GIT_BUF_INIT;
  if (git_repository_discover(&found, folder.c_str(), 0, search ? nullptr : ceiling.c_str()) != 0) return std::nullopt;
  std::filesystem::path git_dir(found.ptr);
  git_buf_dispose(&found);
  return git_dir;
}

}  // namespace

bool git_files_regular(const std::filesystem::path& git_dir) {
  // Read first: common_git_dir takes a `commondir` that is no regular file
  // for none.
  if (!missing_or_regular(git_dir / "commondir")) return false;
  const auto common = common_git_dir(git_dir);
  const auto branch = head_branch(git_dir);
  for (const auto& folder : {git_dir, common}) {
    for (const auto name : opened_by_name)
      if (!missing_or_regular(folder / name)) return false;
    // A name with ".." is no ref libgit2 reads.
    if (branch && branch->find("..") == std::string::npos && !missing_or_regular(folder / *branch)) return false;
  }
  return true;
}

bool repository_opens(const std::filesystem::path& folder, bool search) {
  const auto git_dir = discovered_git_dir(folder, search);
  return !git_dir || git_files_regular(*git_dir);
}

int open_repository(git_repository** out, const std::filesystem::path& folder, unsigned flags) {
  *out = nullptr;
  if (!repository_opens(folder, (flags & GIT_REPOSITORY_OPEN_NO_SEARCH) == 0)) {
    git_error_set_str(GIT_ERROR_REPOSITORY, "a file of the repository is not a regular file");
    return GIT_EINVALID;
  }
  return git_repository_open_ext(out, folder.c_str(), flags, nullptr);
}

}  // namespace tessarin::engine::git
