// A run that makes a worktree for a project leaves the set-up of that
// worktree under its command id, and TakeProjectActionSetup hands it to the
// window once: here with the mock agent, a real git repository, and no
// usable registry, so the set-up's outcome is the registry's error.
#include <gtest/gtest.h>

#include "support/git_repo.hpp"

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/clock.hpp"
#include "engine/commands/command_methods.hpp"
#include "engine/commands/support.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::commands::testing {
namespace {

struct WorktreeSetup : CommandsTest {
  tessarin::test::GitRepo repo{"proj"};
  std::shared_ptr<repos::SetupRecords> records = std::make_shared<repos::SetupRecords>(clock);
  std::shared_ptr<const dispatch::MethodTable> methods;

  WorktreeSetup() {
    repo.commit("a.txt", "a\n");
    use_mock();
    make_sessions();
    auto context = std::make_shared<repos::RepoContext>(
        dir / "data", "dev-A", repos::WorktreeSettingsStore::open(dir / "data", dir / "home", std::nullopt));
    auto setup = std::make_shared<repos::ProjectSetup>();
    setup->device_id = "dev-A";
    setup->project_actions = std::make_shared<repos::ProjectActionsStore>(
        dir / "project-actions.json", std::map<std::string, api::StoredProjectActions>{});
    setup->records = records;
    host->install_sessions(ChatCommands::create(
        {.host = host, .sessions = sessions, .registry = nullptr, .repos = context, .project_setup = setup}));
    dispatch::MethodTableBuilder builder;
    EXPECT_TRUE(register_command_methods(builder, {.host = host, .setup_records = records}));
    methods = std::move(builder).freeze();
  }

  doc::SessionCommandEntry run_in_worktree(std::string id, std::optional<std::string> space_id) {
    auto entry = run(id, "set it up", "m-" + id);
    std::get<doc::command::Run>(entry.payload).request.worktree =
        doc::WorktreeSpec{repo.root().string(), "main", std::move(space_id)};
    return entry;
  }
  // The command's outcome once git, a real child process, made the worktree.
  std::string outcome_when_done(std::string_view chat, std::string_view command) {
    for (int i = 0; i < 500 && outcome_of(chat, command) == "pending"; ++i) {
      (void)rt::block_on(runtime, rt::sleep(rt::system_clock(), std::chrono::milliseconds(10)));
      settle();
    }
    return outcome_of(chat, command);
  }
  std::string take(std::string_view chat, std::string_view command) {
    return take_with(R"({"chatId":")" + std::string(chat) + R"(","commandId":")" + std::string(command) + R"("})");
  }
  std::string take_with(const std::string& params) {
    auto ran = finish(methods->arm(api::Method::TakeProjectActionSetup)->run(*json::parse(params)));
    if (!ran) return "err: " + ran.error().text();
    return json::write(std::get<json::Value>(*ran));
  }
};

TEST_F(WorktreeSetup, TheRunsSetupWaitsForItsChatAndIsTakenOnce) {
  append("c1", {run_in_worktree("cmd-1", "s1")});
  ASSERT_EQ(outcome_when_done("c1", "cmd-1"), "applied");
  // Another chat, or another command of the chat, does not take it.
  EXPECT_EQ(take("c2", "cmd-1"), R"({"ready":false})");
  EXPECT_EQ(take("c1", "cmd-0"), R"({"ready":false})");
  EXPECT_EQ(take("c1", "cmd-1"), R"({"ready":true,"setupAction":null,"setupError":"workspace host not wired"})");
  EXPECT_EQ(take("c1", "cmd-1"), R"({"ready":false})");
  EXPECT_EQ(take_with(R"({"chatId":"c1"})"), "err: bad params: missing field `commandId`");
}

TEST_F(WorktreeSetup, ARunOutsideAProjectLeavesNoSetup) {
  append("c1", {run_in_worktree("cmd-1", std::nullopt)});
  ASSERT_EQ(outcome_when_done("c1", "cmd-1"), "applied");
  EXPECT_EQ(take("c1", "cmd-1"), R"({"ready":false})");
}

}  // namespace
}  // namespace tessarin::engine::commands::testing
