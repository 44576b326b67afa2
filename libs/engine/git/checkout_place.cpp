#include "engine/git/checkout_place.hpp"

#include <git2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs/regular_file.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/git/config_text.hpp"
#include "engine/git/git_files.hpp"
#include "engine/git/git_runner.hpp"
#include "engine/git/paths.hpp"

namespace tessarin::engine::git {

namespace {

// Far more than a git folder's small files hold.
constexpr std::size_t small_file_cap = 64 * 1024;

// One of a repository's small files (a `.git` file, `gitdir`, `commondir`),
// read only when it is a regular file: an agent may plant a fifo there.
fs::RegularResult<std::string> read_small_file(const std::filesystem::path& path, fs::FinalLink final_link) {
  return fs::read_regular_file(path, {.cap = small_file_cap, .final_link = final_link});
}

std::filesystem::path without_trailing_slash(std::filesystem::path p) {
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// The path a linked worktree's git folder names as its work tree's `.git`,
// its folder made canonical (the `.git` itself may be a link).
std::optional<std::filesystem::path> named_back(const std::filesystem::path& git_dir) {
  auto text = read_small_file(git_dir / "gitdir", fs::FinalLink::follow);
  if (!text) return std::nullopt;
  const auto line = text::trim(*text);
  if (line.empty()) return std::nullopt;
  std::filesystem::path back{std::string(line)};
  if (back.is_relative()) back = git_dir / back;
  back = back.lexically_normal();
  return canonical_or_same(back.parent_path()) / back.filename();
}

}  // namespace

std::filesystem::path common_git_dir(const std::filesystem::path& git_dir) {
  auto named = read_small_file(git_dir / "commondir", fs::FinalLink::follow);
  if (!named) return git_dir;
  const auto line = text::trim(*named);
  if (line.empty()) return git_dir;
  std::filesystem::path common{std::string(line)};
  return canonical_or_same(common.is_relative() ? git_dir / common : common);
}

std::optional<int> repository_format_version(const std::filesystem::path& folder) {
  static std::once_flag init;
  std::call_once(init, [] { git_libgit2_init(); });
  git_buf found = GIT_BUF_INIT;
  if (git_repository_discover(&found, folder.c_str(), 0, nullptr) != 0) return std::nullopt;
  std::filesystem::path git_dir(found.ptr);
  git_buf_dispose(&found);
  if (!git_files_regular(git_dir)) return std::nullopt;
  return config_format_version(common_git_dir(git_dir) / "config");
}

bool ordinary_checkout(const std::filesystem::path& folder, const std::filesystem::path& root,
                       const std::filesystem::path& git_dir) {
  return ordinary_checkout(folder, root, git_dir, common_git_dir(git_dir));
}

bool ordinary_checkout(const std::filesystem::path& folder, const std::filesystem::path& root,
                       const std::filesystem::path& git_dir, const std::filesystem::path& common) {
  if (!path_is_under(folder, root) || path_is_under(folder, git_dir)) return false;
  // A file planted where git opens one by name is no repository to read.
  if (!git_files_regular(git_dir)) return false;
  const auto marker = root / ".git";
  std::error_code ec;
  const auto kind = std::filesystem::symlink_status(marker, ec).type();
  // A git folder naming a common one is a linked worktree's, kept in the
  // common folder's "worktrees"; any other lends another repository.
  if (common != git_dir && git_dir.parent_path() != common / "worktrees") return false;
  if (kind == std::filesystem::file_type::directory) return common == git_dir && canonical_or_same(marker) == git_dir;
  // A `.git` link counts as a `.git` file naming the folder it leads to.
  if (kind == std::filesystem::file_type::symlink) {
    if (canonical_or_same(marker) != git_dir) return false;
  } else if (kind != std::filesystem::file_type::regular) {
    return false;
  }
  // A linked worktree: its `.git` names a git folder of the main
  // repository's worktrees that names this `.git` back.
  if (common != git_dir) return named_back(git_dir) == marker;
  // A git folder of its own kept elsewhere (a submodule's, a separate git
  // folder), never another work tree's own `.git`.
  return git_dir.filename() != ".git";
}

std::optional<std::filesystem::path> named_git_dir(const std::filesystem::path& root) {
  const auto marker = root / ".git";
  std::error_code ec;
  const auto kind = std::filesystem::symlink_status(marker, ec).type();
  std::filesystem::path named = marker;
  if (kind == std::filesystem::file_type::regular) {
    auto text = read_small_file(marker, fs::FinalLink::refuse);
    if (!text) return std::nullopt;
    const auto body = text::trim(*text);
    if (!body.starts_with("gitdir:")) return std::nullopt;
    named = std::filesystem::path{std::string(text::trim(body.substr(7)))};
    if (named.is_relative()) named = root / named;
  } else if (kind != std::filesystem::file_type::directory && kind != std::filesystem::file_type::symlink) {
    return std::nullopt;
  }
  auto found = std::filesystem::canonical(named, ec);
  if (ec || !std::filesystem::is_directory(found, ec)) return std::nullopt;
  return found;
}

std::vector<std::filesystem::path> linked_worktrees(const std::filesystem::path& project) {
  std::vector<std::filesystem::path> out;
  const auto git_dir = named_git_dir(project);
  if (!git_dir || common_git_dir(*git_dir) != *git_dir || !ordinary_checkout(project, project, *git_dir)) return out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*git_dir / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
    const auto admin = canonical_or_same(it->path());
    if (common_git_dir(admin) != *git_dir) continue;
    const auto back = named_back(admin);
    if (!back) continue;
    const auto root = back->parent_path();
    if (named_git_dir(root) == admin && ordinary_checkout(root, root, admin)) out.push_back(root);
  }
  return out;
}

namespace {

// What the blocking reading found: the place, or a folder whose
// repository git itself is to read.
struct FirstReading {
  CheckoutPlace place;
  bool ask_git = false;
};

// libgit2's reading of the canonical folder `here`; none when libgit2
// cannot read its repository (its format asks for extensions, another
// user's, an unreadable git folder), which git itself then reads.
std::optional<CheckoutPlace> library_place(const std::filesystem::path& here) {
  const CheckoutPlace plain{here, std::nullopt};
  const auto version = repository_format_version(here);
  if (!version) return plain;
  if (*version != 0) return std::nullopt;
  git_repository* raw = nullptr;
  const int opened = open_repository(&raw, here);
  std::unique_ptr<git_repository, decltype(&git_repository_free)> repo(raw, &git_repository_free);
  if (opened == GIT_ENOTFOUND) return plain;
  if (opened != 0) return std::nullopt;
  const char* workdir = git_repository_workdir(repo.get());
  if (!workdir || git_repository_is_bare(repo.get())) return plain;
  auto root = canonical_or_same(without_trailing_slash(workdir));
  auto git_dir = canonical_or_same(without_trailing_slash(git_repository_path(repo.get())));
  // Read once: the common folder judged is the one git is given.
  auto common = common_git_dir(git_dir);
  if (!ordinary_checkout(here, root, git_dir, common)) return plain;
  return CheckoutPlace{std::move(root), std::move(git_dir), std::move(common)};
}

// The same reading from git's own answer for `here`: a bare repository, a
// git folder, one git refuses, are no work tree and so the plain folder.
rt::Awaitable<CheckoutPlace> program_place(std::filesystem::path here, const rt::Clock& clock, env::Environment env) {
  auto args = git_args("rev-parse", "--path-format=absolute", "--show-toplevel", "--absolute-git-dir");
  auto asked = git(here, std::move(args), query_options(clock, std::move(env)));
  auto answer = co_await std::move(asked);
  CheckoutPlace plain{here, std::nullopt};
  if (!answer) co_return plain;
  const auto newline = answer->find('\n');
  if (newline == std::string::npos) co_return plain;
  std::filesystem::path top{answer->substr(0, newline)};
  std::filesystem::path git_dir{std::string(text::trim(std::string_view(*answer).substr(newline + 1)))};
  if (top.empty() || git_dir.empty() || top.is_relative() || git_dir.is_relative()) co_return plain;
  auto judge = [here, top = std::move(top), git_dir = std::move(git_dir)]() -> CheckoutPlace {
    auto root = canonical_or_same(top);
    auto dir = canonical_or_same(git_dir);
    auto common = common_git_dir(dir);
    if (!ordinary_checkout(here, root, dir, common)) return CheckoutPlace{here, std::nullopt};
    return CheckoutPlace{std::move(root), std::move(dir), std::move(common)};
  };
  auto judged = co_await rt::run_blocking(std::move(judge));
  co_return judged ? std::move(*judged) : plain;
}

}  // namespace

rt::Awaitable<CheckoutPlace> checkout_place(std::filesystem::path folder, const rt::Clock& clock,
                                            env::Environment env) {
  auto read = [folder]() -> FirstReading {
    std::error_code ec;
    auto here = std::filesystem::canonical(folder, ec);
    if (ec || !std::filesystem::is_directory(here, ec))
      return FirstReading{.place = {folder.lexically_normal(), std::nullopt}};
    if (auto place = library_place(here)) return FirstReading{.place = std::move(*place)};
    return FirstReading{.place = {here, std::nullopt}, .ask_git = true};
  };
  auto first = co_await rt::run_blocking(std::move(read));
  if (!first) co_return CheckoutPlace{folder.lexically_normal(), std::nullopt};
  if (!first->ask_git) co_return std::move(first->place);
  auto asked = program_place(std::move(first->place.root), clock, std::move(env));
  co_return co_await std::move(asked);
}

env::Environment pinned_env(const env::Environment& base, const std::filesystem::path& root,
                            const std::filesystem::path& git_dir, const std::filesystem::path& common_dir) {
  std::map<std::string, std::string> vars;
  for (auto& [name, value] : base.entries()) vars.insert_or_assign(std::move(name), std::move(value));
  vars.insert_or_assign("GIT_DIR", git_dir.string());
  vars.insert_or_assign("GIT_WORK_TREE", root.string());
  if (!common_dir.empty()) vars.insert_or_assign("GIT_COMMON_DIR", common_dir.string());
  return env::Environment::from(std::move(vars));
}

}  // namespace tessarin::engine::git
