// A run that makes a worktree for a project leaves the set-up of that
// worktree under its command id, and TakeProjectActionSetup hands it to the
// window once; the chat's first run stores its agent configuration. With
// the mock agent, a real git repository, and a registry that records what
// the handler asks of it.
#include <gtest/gtest.h>

#include "support/git_repo.hpp"

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/clock.hpp"
#include "engine/commands/support.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/repos/setup_methods.hpp"
#include "engine/terminals/action_terminals.hpp"
#include "base/bytes/base64.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

using commands::testing::CommandsTest;
using commands::testing::RecordingRegistry;

struct WorktreeSetup : CommandsTest {
  tessarin::test::GitRepo repo{"proj"};
  std::shared_ptr<repos::SetupRecords> records = std::make_shared<repos::SetupRecords>(clock);
  std::shared_ptr<const dispatch::MethodTable> methods;
  std::shared_ptr<repos::ProjectSetup> setup = std::make_shared<repos::ProjectSetup>();
  std::shared_ptr<RecordingRegistry> rows = std::make_shared<RecordingRegistry>();

  WorktreeSetup() {
    repo.commit("a.txt", "a\n");
    setup->project_actions = std::make_shared<repos::ProjectActionsStore>(
        dir / "project-actions.json", std::map<std::string, api::StoredProjectActions>{});
  }

  // Without `with_registry` the handler works as on a host without one.
  void wire(bool with_registry) {
    use_mock();
    make_sessions();
    auto context = std::make_shared<repos::RepoContext>(
        dir / "data", "dev-A", repos::WorktreeSettingsStore::open(dir / "data", dir / "home", std::nullopt),
            env::Environment::from_process(), rt::system_clock());
    setup->device_id = "dev-A";
    setup->find_space = [root = repo.root()](std::string_view id) -> std::optional<registry::Space> {
      if (id != "s1") return std::nullopt;
      registry::Space space;
      space.id = "s1";
      space.device_id = "dev-A";
      space.path = root.string();
      return space;
    };
    setup->records = records;
    std::shared_ptr<sessions::TurnRegistry> registry;
    if (with_registry) registry = rows;
    auto turns = sessions::TurnPreparation::create(
        {.host = host, .sessions = sessions, .registry = registry, .repos = context, .project_setup = setup});
    port->serve({.commands = commands::ChatCommands::create({.host = host, .sessions = sessions, .turns = turns})});
    dispatch::MethodTableBuilder builder;
    EXPECT_TRUE(repos::register_setup_methods(builder, records));
    methods = std::move(builder).freeze();
  }

  doc::SessionCommandEntry run_in_worktree(std::string id, std::optional<std::string> space_id) {
    auto entry = run(id, "set it up", "m-" + id);
    std::get<doc::command::Run>(entry.payload).request.worktree =
        doc::WorktreeSpec{repo.root().string(), "main", std::move(space_id)};
    return entry;
  }
  std::string take(std::string_view chat, std::string_view command) {
    return take_with(R"({"chatId":")" + std::string(chat) + R"(","commandId":")" + std::string(command) + R"("})");
  }
  std::string take_with(const std::string& params) {
    auto ran = finish(methods->arm(api::Method::TakeProjectActionSetup)->run(api::params_envelope(*json::parse(params))));
    if (!ran) return "err: " + ran.error().text();
    return json::write(std::get<json::Value>(*ran));
  }
};

TEST_F(WorktreeSetup, TheRunsSetupWaitsForItsChatAndIsTakenOnce) {
  wire(false);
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
  wire(true);
  append("c1", {run_in_worktree("cmd-1", std::nullopt)});
  ASSERT_EQ(outcome_when_done("c1", "cmd-1"), "applied");
  EXPECT_EQ(take("c1", "cmd-1"), R"({"ready":false})");
}

TEST_F(WorktreeSetup, AProjectsSetupActionCannotStartWithoutTerminals) {
  api::ProjectActionDraft install{"Install", "npm ci", api::ProjectActionKind::Play, true};
  ASSERT_TRUE(setup->project_actions->upsert("s1", repo.root(), std::nullopt, install));
  wire(true);
  append("c1", {run_in_worktree("cmd-1", "s1")});
  ASSERT_EQ(outcome_when_done("c1", "cmd-1"), "applied");
  EXPECT_EQ(take("c1", "cmd-1"),
            R"({"ready":true,"setupAction":null,"setupError":"Terminals are not available on this device"})");
  // The run went to the new worktree, which is now the chat's folder.
  ASSERT_TRUE(rows->cwds.contains("c1"));
  EXPECT_NE(rows->cwds.at("c1"), repo.root().string());
  EXPECT_TRUE(std::filesystem::is_directory(rows->cwds.at("c1")));
}

// A run whose worktree the chat's row cannot name (the registry refused
// to store it) fails before its agent starts, and the worktree goes whole:
// nothing is left that no row names.
TEST_F(WorktreeSetup, AWorktreeTheChatsRowCannotNameGoesAndNothingRunsInIt) {
  wire(true);
  rows->refuse_worktree = "registry snapshot save failed: database or disk is full";
  append("c1", {run_in_worktree("cmd-1", std::nullopt)});
  const auto outcome = outcome_when_done("c1", "cmd-1");
  EXPECT_TRUE(outcome.starts_with("rejected: Could not record the chat's worktree")) << outcome;
  EXPECT_NE(outcome.find("database or disk is full"), std::string::npos) << outcome;
  EXPECT_FALSE(rows->cwds.contains("c1"));
  auto messages = open("c1")->doc->read_messages();
  ASSERT_TRUE(messages);
  EXPECT_TRUE(messages->empty());
  EXPECT_EQ(repo.git({"worktree", "list", "--porcelain"}).find("tessarin/"), std::string::npos);
  EXPECT_EQ(repo.git({"branch", "--list", "tessarin/*"}), "");
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(dir / "data" / "worktree-creations", ec) || ec);

  // Once the row can be stored, the next run works in a new worktree.
  rows->refuse_worktree.reset();
  append("c1", {run_in_worktree("cmd-2", std::nullopt)});
  ASSERT_EQ(outcome_when_done("c1", "cmd-2"), "applied");
  ASSERT_TRUE(rows->cwds.contains("c1"));
  EXPECT_TRUE(std::filesystem::is_directory(rows->cwds.at("c1")));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "data" / "worktree-creations"));
}

TEST_F(WorktreeSetup, TheFirstRunStoresTheChatsConfigAndLaterRunsKeepIt) {
  wire(true);
  auto first = run("cmd-1", "hello", "m-1");
  std::get<doc::command::Run>(first.payload).request.model = "mock-1";
  append("c1", {first});
  ASSERT_EQ(outcome_when_done("c1", "cmd-1"), "applied");
  ASSERT_TRUE(rows->configs.contains("c1"));
  EXPECT_EQ(rows->configs.at("c1").harness, doc::HarnessKind::Mock);
  EXPECT_EQ(rows->configs.at("c1").model, "mock-1");

  auto second = run("cmd-2", "again", "m-2");
  std::get<doc::command::Run>(second.payload).request.model = "mock-fable-5";
  append("c1", {second});
  // Taken, whether it starts a turn or waits for the first one to end.
  EXPECT_TRUE(outcome_when_done("c1", "cmd-2").starts_with("applied"));
  EXPECT_EQ(rows->configs.at("c1").model, "mock-1");
}

// With the engine's terminals the setup action runs in a live terminal of
// 120 by 32 in the new worktree, tied to the chat.
TEST_F(WorktreeSetup, AProjectsSetupActionRunsInALiveTerminal) {
  api::ProjectActionDraft install{"Install", "echo \"SETUP-$((3*3)) wt=$TESSARIN_WORKTREE_PATH\"; stty size",
                                  api::ProjectActionKind::Play, true};
  ASSERT_TRUE(setup->project_actions->upsert("s1", repo.root(), std::nullopt, install));
  auto terminals = terminals::Terminals::create(
      {.executor = runtime.executor(),
       .clock = rt::system_clock(),
       .env = env::Environment::from({{"PATH", "/usr/bin:/bin"}, {"SHELL", "/bin/sh"}, {"HOME", dir.path().string()}}),
       .login_shell = "/bin/sh"});
  setup->terminals = terminals::action_terminals(terminals);
  wire(true);
  append("c1", {run_in_worktree("cmd-1", "s1")});
  ASSERT_EQ(outcome_when_done("c1", "cmd-1"), "applied");
  auto taken = json::parse(take("c1", "cmd-1"));
  ASSERT_TRUE(taken && taken->find("setupAction") && taken->find("setupAction")->is_object()) << take("c1", "cmd-1");
  const auto* terminal = taken->find("setupAction")->find("terminal");
  EXPECT_EQ(taken->find("setupAction")->find("actionName")->as_string(), "Install");
  ASSERT_TRUE(rows->cwds.contains("c1"));
  EXPECT_EQ(terminal->find("cwd")->as_string(), rows->cwds.at("c1"));
  auto live = terminals->subscribe(terminal->find("id")->as_string(), 0);
  ASSERT_TRUE(live);
  std::string out;
  for (int i = 0; i < 500 && out.find("32 120") == std::string::npos; ++i) {
    (void)rt::block_on(runtime, rt::sleep(rt::system_clock(), std::chrono::milliseconds(10)));
    while (auto item = live->try_recv())
      if (const auto* data = (*item)->find("data")) out += bytes::base64_decode(data->as_string()).value_or("");
  }
  EXPECT_NE(out.find("SETUP-9 wt=" + rows->cwds.at("c1")), std::string::npos) << out;
  EXPECT_NE(out.find("32 120"), std::string::npos) << out;
  // Tied to the chat: its reports would show in the chat's activity.
  auto found = terminals->get(terminal->find("id")->as_string());
  ASSERT_TRUE(found);
  {
    std::lock_guard lock((*found)->mu);
    EXPECT_EQ((*found)->chat_id, std::optional<std::string>("c1"));
  }
  rt::block_on(runtime, terminals->shutdown());
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
