// The fetch before a worktree run fetches its ref from origin and runs no
// program the repository's own configuration names: not its SSH command,
// nor the upload-pack of a submodule that .gitmodules asks git to follow.
#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/automations/run_git.hpp"
#include "support/git_repo.hpp"
#include "support/planted_programs.hpp"

namespace tessarin::engine::automations {
namespace {

// An upstream with a commit the clone lacks, on branch `topic`.
struct Behind {
  test::GitRepo work{"work"};
  std::filesystem::path bare = work.parent() / "upstream.git";
  std::filesystem::path clone = work.parent() / "clone";
  std::string topic;
  Behind() {
    work.commit("a.txt", "one\n", "first");
    test::git_ok(work.parent(), {"clone", "-q", "--bare", work.root().string(), bare.string()});
    test::git_ok(work.parent(), {"clone", "-q", bare.string(), clone.string()});
    work.git({"checkout", "-q", "-b", "topic"});
    topic = work.commit("a.txt", "two\n", "topic");
    work.git({"push", "-q", bare.string(), "topic"});
  }
  void fetch(const std::string& ref) {
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
    rt::block_on(runtime, fetch_ref(clone, ref, rt::system_clock(), env::Environment::from_process()));
  }
};

TEST(RunFetch, FetchesTheRefAndRunsNothingTheRepositoryNames) {
  Behind behind;
  test::Programs programs;
  test::add_owned_submodule(behind.clone, behind.work.parent());
  test::trap_submodule(behind.clone, programs);
  behind.fetch("topic");
  EXPECT_EQ(test::git_ok(behind.clone, {"rev-parse", "FETCH_HEAD"}), behind.topic);
  EXPECT_EQ(programs.fired(), "");

  test::git_ok(behind.clone, {"config", "core.sshCommand", programs.trap("repo-ssh")});
  test::git_ok(behind.clone, {"config", "remote.origin.url", "ssh://example.invalid" + behind.bare.string()});
  behind.fetch("topic");
  EXPECT_EQ(programs.fired(), "");
  // Git left to itself runs the repository's SSH command.
  test::run_git_sync(behind.clone, {"fetch", "--quiet", "origin", "topic"});
  EXPECT_NE(programs.fired().find("repo-ssh"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::engine::automations
