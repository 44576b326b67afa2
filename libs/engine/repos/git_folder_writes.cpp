#include "engine/repos/git_folder_writes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/regular_file.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::repos {

namespace {

// Far more than a `.git` file or a HEAD holds.
constexpr std::size_t small_file_cap = 64 * 1024;

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool adds_worktree(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[0] == "worktree" && args[1] == "add";
}

// The new worktree's folder of `worktree add … -- <path> [<commit>]`, as
// the engine spells it; none without the `--`.
std::optional<std::filesystem::path> added_worktree(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& args) {
  auto dash = std::find(args.begin(), args.end(), "--");
  if (dash == args.end() || dash + 1 == args.end()) return std::nullopt;
  std::filesystem::path path(*(dash + 1));
  return path.is_relative() ? folder / path : path;
}

std::filesystem::path resolved(const std::filesystem::path& path) { return canonical_or_same(path); }

// The copy's folder as git may print it: as named, and resolved.
std::vector<std::string> copy_spellings(const FrozenCommonDir& frozen) {
  std::vector<std::string> out = {frozen.dir.string()};
  if (auto real = resolved(frozen.dir).string(); real != out.front()) out.push_back(std::move(real));
  return out;
}

// The files git wrote in the copy in place of a link (a moved HEAD), put in
// the real folder's place through git's own lock file, which a git at work
// there holds.
Result<void> carry_replaced_files(const FrozenCommonDir& frozen) {
  std::error_code ec;
  std::vector<std::string> failed;
  for (std::filesystem::directory_iterator it(frozen.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name == "config" || name.starts_with("config.")) continue;
    std::error_code kind_ec;
    if (std::filesystem::symlink_status(it->path(), kind_ec).type() != std::filesystem::file_type::regular) continue;
    auto bytes = fs::read_regular_file(it->path(), {.cap = small_file_cap, .final_link = fs::FinalLink::refuse});
    if (!bytes) {
      failed.push_back(fmt::format("{}: {}", name, bytes.error().error.message()));
      continue;
    }
    fs::ReplaceOptions how{.mode = 0666, .umask_applies = true, .temp_name = name + ".lock"};
    if (auto put = fs::replace_file(*frozen.common / name, *bytes, how); !put)
      failed.push_back(fmt::format("{}: {}", name, put.error().error.message()));
  }
  if (ec) failed.push_back(fmt::format("{}: {}", frozen.dir.string(), ec.message()));
  if (failed.empty()) return {};
  return fail(fmt::format("cannot carry what git wrote of {} over: {}", frozen.common->string(),
                          fmt::join(failed, "; ")));
}

// The new worktree's `.git` file, which git wrote naming its admin folder
// through the copy, written again naming the real one.
Result<void> carry_worktree_link(const FrozenCommonDir& frozen, const std::filesystem::path& worktree) {
  const auto marker = worktree / ".git";
  auto text = fs::read_regular_file(marker, {.cap = small_file_cap, .final_link = fs::FinalLink::refuse});
  if (!text) return {};  // git made no worktree there
  for (const auto& copy : copy_spellings(frozen)) {
    const auto prefix = "gitdir: " + copy + "/";
    if (!text->starts_with(prefix)) continue;
    auto rest = std::string_view(*text).substr(prefix.size());
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    const auto named = fmt::format("gitdir: {}\n", (*frozen.common / std::string(rest)).string());
    fs::ReplaceOptions how{.mode = 0666, .umask_applies = true, .temp_name = ".git.tmp-XXXXXX"};
    if (auto put = fs::replace_file(marker, named, how); !put)
      return fail(fmt::format("cannot name the new worktree's git folder in {}: {}", marker.string(),
                              put.error().error.message()));
    return {};
  }
  return {};
}

}  // namespace

bool moves_git_folders(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (args.front() == "branch")
    return std::any_of(args.begin() + 1, args.end(),
                       [](const std::string& a) { return a == "-m" || a == "-M" || a == "--move"; });
  return adds_worktree(args) && std::find(args.begin(), args.end(), "--no-checkout") != args.end();
}

bool reports_git_folders(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (args.front() == "worktree") return args.size() >= 2 && args[1] == "list";
  if (args.front() != "rev-parse") return false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--git-path" && i + 1 < args.size()) {
      ++i;
      continue;
    }
    if (!is_one_of(a, {"--path-format=absolute", "--path-format=relative", "--git-dir", "--absolute-git-dir",
                       "--git-common-dir", "--show-toplevel", "--show-prefix", "--show-cdup", "--is-inside-work-tree",
                       "--is-inside-git-dir", "--is-bare-repository", "--is-shallow-repository"}))
      return false;
  }
  return true;
}

Result<void> prepare_git_folder_writes(const std::filesystem::path& common, const std::vector<std::string>& args) {
  if (!adds_worktree(args)) return {};
  const auto worktrees = common / "worktrees";
  if (::mkdir(worktrees.c_str(), 0777) == 0 || errno == EEXIST) return {};
  return fail(Error::last_os().context(fmt::format("cannot create {}", worktrees.string())));
}

Result<void> carry_git_folder_writes(const FrozenCommonDir& frozen, const std::filesystem::path& folder,
                                     const std::vector<std::string>& args) {
  if (!frozen.common) return {};
  auto carried = carry_replaced_files(frozen);
  if (adds_worktree(args))
    if (auto worktree = added_worktree(folder, args))
      if (auto named = carry_worktree_link(frozen, *worktree); !named) return named;
  return carried;
}

}  // namespace tessarin::engine::repos
