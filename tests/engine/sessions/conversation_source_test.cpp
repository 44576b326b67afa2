// A run stamps its chat's conversation source with the checkout of the
// folder the agent runs in, whichever form the chat names it by: a path, or
// a folder under the home folder ("~/proj"). With the mock agent, a real git
// repository and a registry that records the stamps.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/git_repo.hpp"

#include "engine/commands/support.hpp"
#include "engine/repos/repo_context.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

using commands::testing::CommandsTest;
using commands::testing::RecordingRegistry;

// HOME for the test's sessions, which read it when they are made.
struct HomeFolder {
  std::optional<std::string> saved = env::Environment::from_process().raw("HOME");
  explicit HomeFolder(const std::filesystem::path& home) { ::setenv("HOME", home.c_str(), 1); }
  ~HomeFolder() {
    if (saved) ::setenv("HOME", saved->c_str(), 1);
    else ::unsetenv("HOME");
  }
};

struct ConversationSource : CommandsTest {
  tessarin::test::GitRepo repo{"proj"};
  std::shared_ptr<RecordingRegistry> rows = std::make_shared<RecordingRegistry>();

  ConversationSource() { repo.commit("a.txt", "a\n"); }

  void wire() {
    use_mock();
    make_sessions();
    auto context = std::make_shared<repos::RepoContext>(
        dir / "data", "dev-A", repos::WorktreeSettingsStore::open(dir / "data", dir / "home", std::nullopt),
        env::Environment::from_process(), rt::system_clock());
    auto turns = sessions::TurnPreparation::create(
        {.host = host, .sessions = sessions, .registry = rows, .repos = context});
    port->serve({.commands = commands::ChatCommands::create({.host = host, .sessions = sessions, .turns = turns})});
  }
};

TEST_F(ConversationSource, ARunStampsTheCheckoutOfItsFolderByPathOrUnderHome) {
  HomeFolder home(repo.root().parent_path());
  wire();
  const auto root = std::filesystem::canonical(repo.root()).string();
  const std::vector<std::string> cwds{repo.root().string(), "~/proj"};
  for (std::size_t i = 0; i < cwds.size(); ++i) {
    SCOPED_TRACE(cwds[i]);
    const std::string chat = "c" + std::to_string(i);
    auto entry = run("cmd-" + chat, "hello", "m-" + chat);
    std::get<doc::command::Run>(entry.payload).request.cwd = cwds[i];
    append(chat, {entry});
    ASSERT_EQ(outcome_when_done(chat, "cmd-" + chat), "applied");
    ASSERT_EQ(rows->stamps.size(), i + 1);
    const auto& [stamped_chat, source] = rows->stamps.back();
    EXPECT_EQ(stamped_chat, chat);
    EXPECT_EQ(source.checkout_id, root);
    // The row keeps the chat's folder as the chat names it.
    EXPECT_EQ(source.cwd, cwds[i]);
    EXPECT_EQ(source.branch, repo.git({"branch", "--show-current"}));
  }
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
