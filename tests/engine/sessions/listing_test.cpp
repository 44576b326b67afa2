// ListSkills and ListCommands through the method table, against a real
// registry replica and real git checkouts: which folder the agent is asked
// about for each target, the errors of the targets that name no folder of
// this device, and a listing that runs on after its caller gave up.
#include <stdexcept>

#include <gtest/gtest.h>

#include "../files/files_support.hpp"
#include "support/stub_harness.hpp"

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/errors.hpp"
#include "base/runtime/notify.hpp"
#include "engine/sessions/listing.hpp"

namespace tessarin::engine::commands {
namespace {

using files::testing::FilesTest;
using files::testing::GitRepo;
using harness::HarnessKind;

// An agent that answers a listing with one entry naming the folder it was
// asked about. While `hold` is set its command listing waits for `release`
// before it fills its cache, as a slow discovery would.
class FolderAgent final : public tessarin::test::StubHarness {
public:
  FolderAgent() : StubHarness(HarnessKind::ClaudeCode) {}
  bool hold = false;
  rt::Notify release;
  // Counted before the wait on `release`, so a test can tell that a held listing has begun.
  int started = 0;
  // Read by list_skills() alone; command listings are not affected.
  bool crash = false;
  // Stays empty until a command listing gets past its wait, which is how a test sees whether the
  // listing ran to its end.
  std::optional<std::vector<doc::SlashCommand>> cache;

  rt::Awaitable<harness::HarnessResult<std::vector<doc::SlashCommand>>> list_commands(harness::ListingPlace place) override {
    const auto cwd = place.folder;
    ++started;
    if (hold) co_await release.notified();
    // The folder travels in the description here, while list_skills() puts it in the path; the
    // tests read each from its own place.
    cache = std::vector<doc::SlashCommand>{{"review", cwd.string(), std::nullopt}};
    co_return *cache;
  }
  rt::Awaitable<harness::HarnessResult<std::vector<harness::Skill>>> list_skills(harness::ListingPlace place) override {
    const auto cwd = place.folder;
    // Thrown rather than returned as a HarnessResult error, so it reaches the caller as a failed
    // task and not as an answer from the agent.
    if (crash) throw std::runtime_error("skill file vanished");
    co_return std::vector<harness::Skill>{{"folder", cwd.string(), "", std::nullopt, true}};
  }
};

// Puts a FolderAgent behind the real listing methods, so that the text in a reply shows which
// folder the target was resolved to. The agent is registered as ClaudeCode only; a request for
// another harness finds none.
struct Listing : FilesTest {
  std::filesystem::path home = dir / "home";
  bool home_known = true;
  std::shared_ptr<FolderAgent> agent = std::make_shared<FolderAgent>();
  std::shared_ptr<harness::HarnessRegistry> harnesses = std::make_shared<harness::HarnessRegistry>();
  std::shared_ptr<const dispatch::MethodTable> methods;

  Listing() {
    std::filesystem::create_directories(home);
    harnesses->insert_ready(HarnessKind::ClaudeCode, agent);
    // The home callback reads `home_known` and `home` through the fixture at each call, so a test
    // can take the home folder away after the method table has been built.
    sessions::ListingFolders folders{.targets = std::make_shared<files::TargetContext>(context),
                           .home = [this]() -> Result<std::filesystem::path> {
                             if (!home_known) return fail("User home directory unavailable on this device");
                             return home;
                           }};
    dispatch::MethodTableBuilder builder;
    EXPECT_TRUE(sessions::register_listing_methods(builder, harnesses, std::move(folders)));
    methods = std::move(builder).freeze();
  }

  // The folder the agent was asked about ("path" of the skill it listed),
  // or "err: " and the error as the caller reads it.
  std::string folder_for(std::string_view params) {
    // `params` must be valid JSON, since the parse result is used unchecked. A request with wrong
    // or missing fields is fine: it parses, and the method answers with an error.
    auto ran = rt::block_on(runtime, methods->arm(api::Method::ListSkills)->run(api::params_envelope(*json::parse(params))));
    // Two layers can fail: the run itself, reported as "task failed: ", and the method's own
    // answer, reported as "err: ". The prefixes keep them apart in the expected strings.
    if (!ran) return "task failed: " + ran.error().message();
    const dispatch::CallResult& result = *ran;
    if (!result) return "err: " + result.error().text();
    const auto& listed = std::get<json::Value>(*result).as_array();
    // Any count but one is returned as text, so it fails the comparison with a readable message
    // instead of indexing an empty list.
    if (listed.size() != 1) return "listed " + std::to_string(listed.size());
    return std::string(listed[0].find("path")->as_string());
  }
};

TEST_F(Listing, EachTargetNamesItsFolderOnThisDevice) {
  GitRepo repo;
  // The commit has to come before the worktree, whose new branch needs one to start from.
  repo.commit("a.txt", "a");
  const auto worktree = repo.parent() / "wt";
  repo.git({"worktree", "add", "-q", "-b", "tessarin/x", worktree.string()});
  add_space("s1", repo.root());
  // Recorded for dev-b, as is c-far below, to bring out the errors for targets of another device.
  add_space("s-far", "/elsewhere", "dev-b");
  add_chat("c-space", worktree.string(), "s1");
  add_chat("c-no-cwd", std::nullopt);
  add_chat("c-scratch", "~/.tessarin/scratch/fresh");
  add_chat("c-plain", "/srv/plain");
  add_chat("c-far", "/srv/far", std::nullopt, "dev-b");
  // Checkouts are answered with their canonical path, so the expected value is resolved too;
  // otherwise a symlink in the temporary folder's path would break the match. A plain chat folder
  // is expected just as it was recorded.
  const auto repo_root = std::filesystem::canonical(repo.root()).string();
  // The chat's "~/.tessarin/scratch/fresh" is expected under the data folder's scratch root, not
  // under the fixture's home.
  const auto scratch = (dir / "data" / "scratch" / "fresh").string();

  // A chat without a folder falls back to home, and a chat in a space uses its own worktree rather
  // than the space's root. A path is accepted only together with a space and only if it is one of
  // its checkouts: "/" is refused, and so is a path given alone or with a chat. In the array form,
  // null holds the place of chatId.
  const struct {
    std::string params, folder;
  } cases[] = {
      {R"({"harness":"claude-code"})", home.string()},
      {R"({"harness":"claude-code","chatId":"c-no-cwd"})", home.string()},
      {R"({"harness":"claude-code","chatId":"c-scratch"})", scratch},
      {R"({"harness":"claude-code","chatId":"c-plain"})", "/srv/plain"},
      {R"({"harness":"claude-code","chatId":"c-space"})", std::filesystem::canonical(worktree).string()},
      {R"({"harness":"claude-code","spaceId":"s1"})", repo_root},
      {R"({"harness":"claude-code","spaceId":"s1","path":")" + worktree.string() + R"("})",
       std::filesystem::canonical(worktree).string()},
      // Array form, fields in declaration order.
      {R"(["claude-code",null,"s1"])", repo_root},
      {R"({"harness":"claude-code","chatId":"missing"})", "err: bad params: chat not found"},
      {R"({"harness":"claude-code","chatId":"c-far"})", "err: bad params: chat belongs to another device"},
      {R"({"harness":"claude-code","spaceId":"missing"})", "err: space not found"},
      {R"({"harness":"claude-code","spaceId":"s-far"})", "err: space belongs to another device"},
      {R"({"harness":"claude-code","spaceId":"s1","path":"/"})", "err: bad params: checkoutPath is not a workspace checkout"},
      {R"({"harness":"claude-code","path":"/srv"})",
       "err: bad params: workspace target needs exactly one of chatId or spaceId"},
      {R"({"harness":"claude-code","chatId":"c-plain","path":"/srv"})",
       "err: bad params: checkoutPath applies only to a space target"},
      {R"({"harness":"grok"})", "err: harness binary not found: Grok"},
      {R"({"chatId":"c-plain"})", "err: bad params: missing field `harness`"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_for(c.params), c.folder) << c.params;
  // The test body does not make this folder itself; it has to be there once the scratch chat has
  // been listed.
  EXPECT_TRUE(std::filesystem::is_directory(scratch));
}

TEST_F(Listing, WithoutAHomeFolderOnlyTheUntargetedListingFails) {
  add_chat("c-plain", "/srv/plain");
  add_chat("c-no-cwd", std::nullopt);
  // The method table exists by now; the change counts because the callback looks at the flag on
  // each call. A chat without a folder of its own fails too, as it falls back to home, while
  // c-plain never needs it.
  home_known = false;
  EXPECT_EQ(folder_for(R"({"harness":"claude-code"})"), "err: User home directory unavailable on this device");
  EXPECT_EQ(folder_for(R"({"harness":"claude-code","chatId":"c-no-cwd"})"),
            "err: User home directory unavailable on this device");
  EXPECT_EQ(folder_for(R"({"harness":"claude-code","chatId":"c-plain"})"), "/srv/plain");
}

TEST_F(Listing, AListingTaskThatDiesIsAProtocolError) {
  agent->crash = true;
  auto failed = folder_for(R"({"harness":"claude-code"})");
  // The exception comes back as the method's own error, with its text kept: the prefix is "err: ",
  // not folder_for()'s "task failed: ".
  EXPECT_TRUE(failed.starts_with("err: harness protocol error: skill discovery task failed: ")) << failed;
  EXPECT_NE(failed.find("skill file vanished"), std::string::npos) << failed;
  // The agent's update guard went with the task.
  EXPECT_TRUE(harnesses->update_lock(HarnessKind::ClaudeCode)->try_write());
}

TEST_F(Listing, ACancelledCallLeavesTheListingRunningToFillTheCacheAndHoldingOffUpdates) {
  agent->hold = true;
  const auto* arm = methods->arm(api::Method::ListCommands);
  auto call = rt::spawn(runtime.executor(), arm->run(api::params_envelope(*json::parse(R"({"harness":"claude-code"})"))));
  // Runs the call up to the agent's wait on `release`. The abort below must find a listing that
  // has begun, or there would be nothing to run on after it.
  runtime.run_ready();
  ASSERT_EQ(agent->started, 1);

  call.abort();
  auto cancelled = rt::block_on(runtime, call.join());
  // The caller's handle ends as cancelled at once, although the agent is still waiting.
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(rt::is_cancelled(cancelled.error())) << cancelled.error().message();

  // The listing still holds the agent's update guard: an update waits.
  auto lock = harnesses->update_lock(HarnessKind::ClaudeCode);
  // Stands in for an update by asking for the write side of the lock. It stays unfinished after
  // run_ready() because the abandoned listing has not let go.
  auto update = rt::spawn(runtime.executor(), [lock]() -> rt::Awaitable<void> { auto held = co_await lock->write(); });
  runtime.run_ready();
  EXPECT_FALSE(update.is_finished());
  EXPECT_FALSE(agent->cache);

  // One release settles both: the listing wakes, fills the cache and gives up its guard, and the
  // waiting update can then take the lock and finish.
  agent->release.notify_one();
  runtime.run_ready();
  ASSERT_TRUE(agent->cache);
  EXPECT_EQ(agent->cache->front().description, home.string());
  EXPECT_TRUE(rt::block_on(runtime, update.join()));

  // Once the listing and the update are done, calls are answered again.
  agent->hold = false;
  // Run directly, with `hold` off, so nothing has to release it.
  auto again = rt::block_on(runtime, arm->run(api::params_envelope(*json::parse(R"({"harness":"claude-code"})"))));
  // The outer result says that the run finished, the inner one that the method succeeded; both are
  // needed before the value is read.
  ASSERT_TRUE(again && *again);
  // The command's third field is nullopt and is left out of the JSON, not written as null.
  EXPECT_EQ(json::write(std::get<json::Value>(**again)),
            R"([{"name":"review","description":")" + home.string() + R"("}])");
}

}  // namespace
}  // namespace tessarin::engine::commands
