// Checkouts whose git folder lies, or reads, elsewhere than their `.git`
// folder: folders whose git folder borrows the objects and refs of another
// repository (the lender), and a checkout whose `.git` is a link to its git
// folder. What bound tests build to see which a caller is served.
//
// Header-only; set up with real git.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/git_repo.hpp"

namespace tessarin::test {

// A repository at `root` with one commit of a tracked file on main, and
// folders whose git folders borrow its objects and refs.
struct LendingRepository {
  static constexpr std::string_view tracked_text = "tracked text of the lending repository";
  static constexpr std::string_view commit_subject = "lending-only commit";

  std::filesystem::path root;

  explicit LendingRepository(std::filesystem::path at) : root(std::move(at)) {
    write_file(root / "lent.txt", std::string(tracked_text) + "\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"init", "-q", "-b", "main"},
             {"add", "lent.txt"},
             {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-qm", std::string(commit_subject)}})
      git_ok(root, args);
  }

  // Whether an answer shows anything of the lender's file or history.
  static bool shown_in(std::string_view answer) {
    return answer.find(tracked_text) != answer.npos || answer.find(commit_subject) != answer.npos;
  }

  // A new repository at `folder` whose `.git/objects` and `.git/refs` are
  // links to the lender's.
  std::filesystem::path borrower_by_links(const std::filesystem::path& folder) const {
    fresh(folder);
    for (const auto& part : {"objects", "refs"}) {
      std::filesystem::remove_all(folder / ".git" / part);
      std::filesystem::create_directory_symlink(root / ".git" / part, folder / ".git" / part);
    }
    return folder;
  }

  // A new repository at `folder` whose alternates name the lender's objects
  // and whose branch main is a link to the lender's ref file.
  std::filesystem::path borrower_by_alternates(const std::filesystem::path& folder) const {
    fresh(folder);
    write_file(folder / ".git" / "objects" / "info" / "alternates", (root / ".git" / "objects").string() + "\n");
    std::filesystem::create_symlink(root / ".git" / "refs" / "heads" / "main", folder / ".git" / "refs" / "heads" / "main");
    return folder;
  }

private:
  static void fresh(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    git_ok(folder, {"init", "-q", "-b", "main"});
  }
};

// A checkout at `folder` on main with one commit of `changed.txt`, changed
// since, whose `.git` is a link to its git folder, moved to `git_dir`.
inline std::filesystem::path linked_git_checkout(const std::filesystem::path& folder,
                                                 const std::filesystem::path& git_dir) {
  write_file(folder / "changed.txt", "committed line\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"init", "-q", "-b", "main"},
           {"add", "changed.txt"},
           {"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-qm", "linked checkout commit"}})
    git_ok(folder, args);
  write_file(folder / "changed.txt", "changed line\n");
  std::filesystem::create_directories(git_dir.parent_path());
  std::filesystem::rename(folder / ".git", git_dir);
  std::filesystem::create_directory_symlink(git_dir, folder / ".git");
  return folder;
}

}  // namespace tessarin::test
