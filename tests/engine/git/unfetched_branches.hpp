// A clone whose origin holds thousands of branches it has not fetched: the
// fetch that brings them writes as many remote-tracking refs, each under its
// own `refs/remotes/origin/<branch>.lock`, which is where a cut git leaves a
// lock behind. For the tests that cut such a fetch.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::git::testing {

struct UnfetchedBranches {
  std::filesystem::path origin;
  std::filesystem::path clone;
  int branches;

  UnfetchedBranches(const std::filesystem::path& folder, int count)
      : origin(folder / "origin"), clone(folder / "clone"), branches(count) {
    std::filesystem::create_directories(origin);
    test::git_ok(origin, {"init", "-q", "-b", "main"});
    test::git_ok(origin, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "one"});
    test::git_ok(folder, {"clone", "-q", origin.string(), clone.string()});
    clone = std::filesystem::canonical(clone);
    // Packed at once: thousands of `update-ref`s would take minutes.
    const auto head = test::git_ok(origin, {"rev-parse", "HEAD"});
    std::string packed = "# pack-refs with: peeled fully-peeled \n";
    for (int n = 0; n < count; ++n) packed += fmt::format("{} refs/heads/branch{}\n", head, n);
    test::write_file(origin / ".git" / "packed-refs", packed);
    forget_fetched();
  }

  // The remote-tracking refs gone again, as if never fetched.
  void forget_fetched() const {
    std::filesystem::remove_all(clone / ".git" / "refs" / "remotes" / "origin");
    std::filesystem::remove_all(clone / ".git" / "logs" / "refs" / "remotes" / "origin");
    std::filesystem::remove(clone / ".git" / "packed-refs");
    std::filesystem::create_directories(clone / ".git" / "refs" / "remotes" / "origin");
  }

  // The remote-tracking refs written so far (their locks aside).
  std::size_t fetched() const {
    std::size_t n = 0;
    const auto folder = clone / ".git" / "refs" / "remotes" / "origin";
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.' && !std::string_view(entry->d_name).ends_with(".lock")) ++n;
      ::closedir(dir);
    }
    return n;
  }

  // Every lock left in the clone's refs: any `*.lock` under `refs/`, and
  // `packed-refs.lock`.
  std::vector<std::string> left_locks() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(clone / ".git" / "refs", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().extension() == ".lock") out.push_back(it->path().string());
    if (std::filesystem::exists(clone / ".git" / "packed-refs.lock")) out.push_back("packed-refs.lock");
    return out;
  }

  // Whether any process still works in the clone (a git, or its guard).
  bool anything_runs_in_it() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
      if (!ec && (cwd == clone || cwd.string().starts_with(clone.string() + "/"))) return true;
    }
    return false;
  }

  // The user's own `git fetch` goes through and brings every branch.
  void expect_users_fetch_works() const {
    auto fetched_now = test::run_git_sync(clone, {"fetch", "-q"});
    EXPECT_EQ(fetched_now.status, 0) << fetched_now.err;
    auto listed = test::git_ok(clone, {"for-each-ref", "--format=x", "refs/remotes/origin"});
    EXPECT_EQ(std::count(listed.begin(), listed.end(), 'x'), branches + 1);
  }
};

}  // namespace tessarin::engine::git::testing
