// A kill right after the engine made a file it stages as a lock in a user's
// repository (a ref's `<name>.carry-<id>.lock`, the config's
// `config.carry-<id>`), before it could do anything more: the next start
// removes it, so nothing of the engine's is left in the repository, and
// the user's git writes there again (the settings carried, once).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/unique_fd.hpp"
#include "engine/git/config_carries.hpp"
#include "engine/git/noted_locks.hpp"
#include "git_support.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;
using testing::GitRepo;
using testing::TempDir;
using testing::locks_below;
using ::tessarin::test::run_git_sync;

// Runs `step` in a child process that is killed the moment a staged file
// is made, as a kill of the engine could come then.
void killed_once_staged(const std::function<void()>& step) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    set_staged_made_hook([](const std::filesystem::path&) { ::raise(SIGKILL); });
    step();
    ::_exit(3);  // no staged file was made
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with " << status;
}

TEST(KilledOnceStaged, ARefLocksStagedFileIsGoneAfterTheNextStart) {
  GitRepo repo{"repo"};
  repo.commit("a.txt", "one\n");
  TempDir data;
  const auto notes = data / "ref-locks";
  const auto heads = repo.root() / ".git" / "refs" / "heads";
  killed_once_staged([&] {
    NotedLocks locks(notes);
    fs::UniqueFd folder(::open(heads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    (void)locks.take(folder.get(), heads, "main.lock");
  });
  ASSERT_FALSE(locks_below(heads).empty()) << "the kill left nothing to find";
  NotedLocks(notes).sweep();
  EXPECT_EQ(locks_below(repo.root() / ".git"), std::vector<std::string>{});
  EXPECT_TRUE(!std::filesystem::exists(notes) || std::filesystem::is_empty(notes));
  const auto wrote = run_git_sync(repo.root(), {"update-ref", "refs/heads/main", "HEAD"});
  EXPECT_EQ(wrote.status, 0) << wrote.err;
}

TEST(KilledOnceStaged, TheConfigCarrysStagedFileIsGoneAfterTheNextStartAndTheSettingLandsOnce) {
  GitRepo repo{"repo"};
  repo.commit("a.txt", "one\n");
  TempDir data;
  const auto folder = data / "config-carries";
  const auto config = repo.root() / ".git" / "config";
  const ConfigChanges changes = {{"--add", "carry.seen", "yes"}};
  killed_once_staged([&] {
    rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
    ConfigCarries carries(folder, env::Environment::from_process(), rt::system_clock());
    (void)rt::block_on(runtime, carries.carry(config, changes, std::nullopt, data / "scratch"));
  });
  ASSERT_FALSE(locks_below(repo.root() / ".git").empty()) << "the kill left nothing to find";

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 2}};
  ConfigCarries carries(folder, env::Environment::from_process(), rt::system_clock());
  carries.resume(runtime.executor());
  EXPECT_EQ(locks_below(repo.root() / ".git"), std::vector<std::string>{});
  // The setting lands once the start's carry ran.
  auto landed = [&]() -> rt::Awaitable<bool> {
    for (int n = 0; n < 6000; ++n) {
      if (std::filesystem::is_empty(folder)) co_return true;
      co_await rt::sleep(rt::system_clock(), 10ms);
    }
    co_return false;
  };
  EXPECT_TRUE(rt::block_on(runtime, landed()).value_or(false));
  EXPECT_EQ(run_git_sync(repo.root(), {"config", "--get-all", "carry.seen"}).out, "yes\n");
  EXPECT_EQ(locks_below(repo.root() / ".git"), std::vector<std::string>{});
  (void)rt::block_on(runtime, carries.stop());
}

}  // namespace
}  // namespace tessarin::engine::git
