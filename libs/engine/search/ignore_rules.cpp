#include "engine/search/ignore_rules.hpp"

#include <git2.h>

#include "engine/git/git_files.hpp"

namespace tessarin::engine::search {

namespace {

// libgit2 stays set up for the rest of the process once a search used it:
// shutting it down with walker threads still ending would lose their
// per-thread state.
void use_libgit2() { [[maybe_unused]] static const int once = git_libgit2_init(); }

std::string work_tree(git_repository* repo) {
  if (repo == nullptr || git_repository_is_bare(repo)) return {};
  const char* wd = git_repository_workdir(repo);
  if (wd == nullptr) return {};
  std::string out(wd);
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

std::string open_work_tree(const std::string& dir, unsigned flags) {
  use_libgit2();
  git_repository* repo = nullptr;
  std::string out;
  if (git::open_repository(&repo, dir, flags) == 0) out = work_tree(repo);
  git_repository_free(repo);
  return out;
}

}  // namespace

IgnoreRules::IgnoreRules() { use_libgit2(); }

IgnoreRules::~IgnoreRules() {
  for (auto& [_, repo] : repos_) git_repository_free(repo);
}

std::string IgnoreRules::work_tree_of(const std::string& dir) { return open_work_tree(dir, 0); }

std::string IgnoreRules::nested_work_tree(const std::string& dir) {
  auto tree = open_work_tree(dir, GIT_REPOSITORY_OPEN_NO_SEARCH);
  // A folder whose ".git" points elsewhere may name another work tree; only
  // a repository rooted at `dir` itself takes over its subtree.
  std::string want = dir;
  if (want.empty() || want.back() != '/') want.push_back('/');
  return tree == want ? tree : std::string();
}

git_repository* IgnoreRules::repository(const std::string& work_tree) {
  auto it = repos_.find(work_tree);
  if (it != repos_.end()) return it->second;
  git_repository* repo = nullptr;
  if (git::open_repository(&repo, work_tree, GIT_REPOSITORY_OPEN_NO_SEARCH) != 0) repo = nullptr;
  repos_.emplace(work_tree, repo);
  return repo;
}

bool IgnoreRules::is_ignored(const std::string& work_tree, std::string_view abs_path) {
  if (work_tree.empty() || abs_path.size() <= work_tree.size()) return false;
  git_repository* repo = repository(work_tree);
  if (repo == nullptr) return false;
  std::string rel(abs_path.substr(work_tree.size()));
  int ignored = 0;
  if (git_ignore_path_is_ignored(&ignored, repo, rel.c_str()) != 0) return false;
  return ignored == 1;
}

}  // namespace tessarin::engine::search
