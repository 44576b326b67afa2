#include "engine/repos/checkout_place.hpp"

#include <git2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "base/fs/read_file.hpp"
#include "base/text/unicode.hpp"
#include "engine/repos/data_folder.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::repos {

namespace {

std::filesystem::path without_trailing_slash(std::filesystem::path p) {
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// The path a linked worktree's git folder names as its work tree's `.git`.
std::optional<std::filesystem::path> named_back(const std::filesystem::path& git_dir) {
  auto text = fs::read_file(git_dir / "gitdir");
  if (!text) return std::nullopt;
  const auto line = text::trim(*text);
  if (line.empty()) return std::nullopt;
  std::filesystem::path back{std::string(line)};
  if (back.is_relative()) back = git_dir / back;
  return canonical_or_same(back);
}

// The format version of the repository git would find from `folder`; none
// when there is none. Read before libgit2 opens it: at version 1 libgit2
// 1.5 checks the extensions with a pattern walk that leaks, and refuses
// most of them anyway.
std::optional<int> format_version(const std::filesystem::path& folder) {
  git_buf found = GIT_BUF_INIT;
  if (git_repository_discover(&found, folder.c_str(), 0, nullptr) != 0) return std::nullopt;
  std::filesystem::path git_dir(found.ptr);
  git_buf_dispose(&found);
  auto common = git_dir;
  if (auto named = fs::read_file(git_dir / "commondir")) {
    std::filesystem::path relative{std::string(text::trim(*named))};
    common = relative.is_absolute() ? relative : git_dir / relative;
  }
  git_config* raw = nullptr;
  if (git_config_open_ondisk(&raw, (common / "config").c_str()) != 0) return std::nullopt;
  std::unique_ptr<git_config, decltype(&git_config_free)> config(raw, &git_config_free);
  std::int32_t version = 0;
  if (git_config_get_int32(&version, config.get(), "core.repositoryformatversion") != 0) return 0;
  return version;
}

}  // namespace

bool ordinary_checkout(const std::filesystem::path& folder, const std::filesystem::path& root,
                       const std::filesystem::path& git_dir) {
  if (!path_is_under(folder, root) || path_is_under(folder, git_dir)) return false;
  const auto marker = root / ".git";
  std::error_code ec;
  const auto kind = std::filesystem::symlink_status(marker, ec).type();
  if (kind == std::filesystem::file_type::directory) return canonical_or_same(marker) == git_dir;
  if (kind != std::filesystem::file_type::regular) return false;
  // A linked worktree: its `.git` file names a git folder of the main
  // repository's worktrees that names this `.git` back.
  if (std::filesystem::exists(git_dir / "commondir", ec)) return named_back(git_dir) == canonical_or_same(marker);
  // A git folder of its own kept elsewhere (a submodule's, a separate git
  // folder), never another work tree's own `.git`.
  return git_dir.filename() != ".git";
}

CheckoutPlace checkout_place(const std::filesystem::path& folder) {
  static std::once_flag init;
  std::call_once(init, [] { git_libgit2_init(); });
  std::error_code ec;
  auto here = std::filesystem::canonical(folder, ec);
  if (ec || !std::filesystem::is_directory(here, ec)) return CheckoutPlace{folder.lexically_normal(), std::nullopt};
  const CheckoutPlace plain{here, std::nullopt};
  // No repository, or one whose format asks for extensions.
  if (format_version(here) != 0) return plain;
  git_repository* raw = nullptr;
  const int opened = git_repository_open_ext(&raw, here.c_str(), 0, nullptr);
  std::unique_ptr<git_repository, decltype(&git_repository_free)> repo(raw, &git_repository_free);
  // Not found, or a repository libgit2 cannot read: never a guess at one.
  if (opened != 0) return plain;
  const char* workdir = git_repository_workdir(repo.get());
  if (!workdir || git_repository_is_bare(repo.get())) return plain;
  auto root = canonical_or_same(without_trailing_slash(workdir));
  auto git_dir = canonical_or_same(without_trailing_slash(git_repository_path(repo.get())));
  if (!ordinary_checkout(here, root, git_dir)) return plain;
  return CheckoutPlace{std::move(root), std::move(git_dir)};
}

env::Environment pinned_env(const env::Environment& base, const std::filesystem::path& root,
                            const std::filesystem::path& git_dir) {
  std::map<std::string, std::string> vars;
  for (auto& [name, value] : base.entries()) vars.insert_or_assign(std::move(name), std::move(value));
  vars.insert_or_assign("GIT_DIR", git_dir.string());
  vars.insert_or_assign("GIT_WORK_TREE", root.string());
  return env::Environment::from(std::move(vars));
}

}  // namespace tessarin::engine::repos
