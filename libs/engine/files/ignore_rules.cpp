/*
 * Opens the repository once, in the constructor, and answers later questions by path text relative
 * to its work tree. When none opens, or it is bare, workdir_ stays empty and the answer is "not
 * ignored".
 */
#include "engine/files/ignore_rules.hpp"

#include <git2.h>

#include <mutex>

#include "engine/git/git_files.hpp"

namespace tessarin::engine::files {

IgnoreRules::IgnoreRules(const std::filesystem::path& folder) {
  static std::once_flag init;
  std::call_once(init, [] { git_libgit2_init(); });
  if (git::open_repository(&repo_, folder) != 0) return;
  if (git_repository_is_bare(repo_)) return;
  if (const char* wd = git_repository_workdir(repo_)) workdir_ = std::filesystem::path(wd).lexically_normal();
}

IgnoreRules::~IgnoreRules() { git_repository_free(repo_); }

bool IgnoreRules::ignored(const std::filesystem::path& absolute) const {
  if (!repo_ || workdir_.empty()) return false;
  auto rel = absolute.lexically_relative(workdir_);
  // The comparison is textual: below a work tree /w/, /w/a gives "a", while /x gives "../x" and is
  // turned away by its first part.
  if (rel.empty() || *rel.begin() == "..") return false;
  return ignored_relative(rel.c_str());
}

std::optional<std::string> IgnoreRules::folder_prefix(const std::filesystem::path& folder) const {
  if (!active()) return std::nullopt;
  auto rel = folder.lexically_relative(workdir_);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  if (rel == ".") return std::string();
  return rel.string() + "/";
}

bool IgnoreRules::ignored_relative(const char* relative) const {
  if (!repo_ || workdir_.empty()) return false;
  int out = 0;
  // A libgit2 error gives the same answer as a path that no rule matches.
  if (git_ignore_path_is_ignored(&out, repo_, relative) != 0) return false;
  return out == 1;
}

}  // namespace tessarin::engine::files
