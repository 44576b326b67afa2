// The known-checkout check: chats' folders and spaces' checkouts on this
// device are known; anything else is refused once 250 ms have passed on
// the injected clock.
#include <gtest/gtest.h>

#include "engine/dispatch/method_table.hpp"
#include "engine/files/known_checkout.hpp"
#include "engine/workspace/views.hpp"
#include "files_support.hpp"

namespace tessarin::engine::files {
namespace {

using testing::FilesTest;
using testing::GitRepo;

TEST_F(FilesTest, KnownCheckoutsAreChatFoldersAndSpaceCheckoutsOfThisDevice) {
  GitRepo repo;
  repo.commit("a.txt", "a");
  auto worktree = repo.parent() / "wt";
  repo.git({"worktree", "add", "-q", "-b", "tessarin/w", worktree.string()});
  add_space("s1", repo.root());
  add_space("s2", "/elsewhere", "dev-b");
  add_chat("c1", "/work/chat-folder");
  add_chat("c2", "/work/other-device", std::nullopt, "dev-b");
  workspace::refresh_views(*host, true);
  auto check = [&](std::string cwd) {
    auto r = rt::block_on(runtime, ensure_known_checkout(context, cwd, rt::system_clock()));
    return r ? std::string("known") : dispatch::call_failure(r.error()).text();
  };
  EXPECT_EQ(check("/work/chat-folder/"), "known");
  EXPECT_EQ(check(worktree.string()), "known");
  EXPECT_EQ(check(repo.root().string()), "known");
}

TEST_F(FilesTest, UnknownFoldersAreRefusedAfterTheGraceTime) {
  add_chat("c2", "/work/other-device", std::nullopt, "dev-b");
  workspace::refresh_views(*host, true);
  rt::SimClock clock{[this] { runtime.run_ready(); }};
  auto handle = rt::spawn(runtime.executor(), ensure_known_checkout(context, "/work/other-device", clock));
  runtime.run_ready();
  clock.advance(std::chrono::milliseconds(249));
  EXPECT_FALSE(handle.is_finished());
  clock.advance(std::chrono::milliseconds(10));
  // A task's Result joins flattened: the join's own failure would show
  // another text.
  auto r = rt::block_on(runtime, handle.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(dispatch::call_failure(r.error()).text(), "bad params: cwd is not a known checkout on this device");
}

}  // namespace
}  // namespace tessarin::engine::files
