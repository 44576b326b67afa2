// Git's ignore rules for the entries of a folder, read through libgit2 the
// way `git check-ignore` reads them: the .gitignore files, the repository's
// info/exclude and the user's core.excludesFile. A path answers to the
// repository whose work tree holds it, so a repository nested inside a
// checkout (a submodule, a clone) uses its own rules.
//
// Not shared between threads: libgit2 repository handles are used by one
// thread at a time, so each walker thread keeps its own IgnoreRules.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

struct git_repository;

namespace tessarin::engine::search {

class IgnoreRules {
public:
  IgnoreRules();
  ~IgnoreRules();
  IgnoreRules(const IgnoreRules&) = delete;
  IgnoreRules& operator=(const IgnoreRules&) = delete;

  // The work tree ("/abs/path/", with its final slash) of the repository
  // that holds the folder `dir`, searching upwards; empty when there is none
  // or the repository is bare.
  static std::string work_tree_of(const std::string& dir);

  // The work tree of a repository whose own folder is exactly `dir` (it
  // holds a ".git" entry), without searching upwards; empty when `dir` is
  // no repository.
  static std::string nested_work_tree(const std::string& dir);

  // Whether the repository of `work_tree` ignores `abs_path` (which lies
  // below it). A repository that cannot be opened ignores nothing.
  bool is_ignored(const std::string& work_tree, std::string_view abs_path);

private:
  git_repository* repository(const std::string& work_tree);
  std::unordered_map<std::string, git_repository*> repos_;
};

}  // namespace tessarin::engine::search
