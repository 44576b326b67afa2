// The ignore rules git applies to a checkout's files: the .gitignore files,
// the repository's info/exclude and git's global excludes file, read
// through libgit2 (which runs nothing the checkout configures). Outside a
// repository nothing is ignored.
//
// One instance per listing or walk, used by one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

struct git_repository;

namespace tessarin::engine::files {

class IgnoreRules {
public:
  // The rules of the repository that holds `folder`, if any.
  explicit IgnoreRules(const std::filesystem::path& folder);
  ~IgnoreRules();
  IgnoreRules(const IgnoreRules&) = delete;
  IgnoreRules& operator=(const IgnoreRules&) = delete;

  // Whether the folder lies in a repository (else nothing is ignored).
  bool active() const noexcept { return repo_ != nullptr && !workdir_.empty(); }
  // Whether git would ignore the entry at this absolute path.
  bool ignored(const std::filesystem::path& absolute) const;

  // The work-tree-relative text of `folder` with a trailing "/" ("" for the
  // work tree's top), for building entry paths once per folder; none when
  // the folder lies outside the work tree.
  std::optional<std::string> folder_prefix(const std::filesystem::path& folder) const;
  // Whether git would ignore this work-tree-relative path. A trailing "/"
  // says the entry is a folder, which spares a look at the disk.
  bool ignored_relative(const char* relative) const;

private:
  git_repository* repo_ = nullptr;
  std::filesystem::path workdir_;
};

}  // namespace tessarin::engine::files
