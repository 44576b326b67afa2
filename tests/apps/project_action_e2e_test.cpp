// Project actions and banners end to end, with the engine binary: an action
// run with RunProjectAction in a chat's checkout under bash and sh, and a
// finished mock-agent turn shown as "Run finished" on the mock notification
// daemon.
#include <gtest/gtest.h>

#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "engine_process.hpp"
#include "support/git_repo.hpp"
#include "support/notification_daemon.hpp"
#include "support/required_program.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;

// Decoded output of terminal stream `id` until `marker` shows or the stream
// goes quiet.
std::string output_until(test::RpcClient& client, std::uint64_t id, std::string_view marker) {
  std::string data;
  while (data.find(marker) == std::string::npos) {
    auto item = client.next_item(id);
    if (item.is_null() || !item.find("data")) break;
    data += bytes::base64_decode(item.find("data")->as_string()).value_or("");
  }
  return data;
}

TEST(ProjectActionEndToEnd, RunsInTheChatsCheckoutUnderEitherShell) {
  for (std::string shell : {"/bin/bash", "/bin/sh"}) {
    testing::RunningEngine e;
    e.env["SHELL"] = shell;
    e.start();
    const auto repo = e.home.home / "proj";
    std::filesystem::create_directories(repo);
    ASSERT_EQ(test::run_git_sync(repo, {"init", "-q"}).status, 0);
    ASSERT_EQ(e.call("Mutate", R"({"op":"createSpace","spaceId":"s1","deviceId":")" + e.device + R"(","path":")" +
                                   repo.string() + R"(","gitDetected":true})"),
              R"({"ok":true})");
    ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"c1","spaceId":"s1","deviceId":")" + e.device +
                                   R"(","cwd":")" + repo.string() + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    auto listed = json::parse(e.call(
        "UpsertProjectAction",
        R"({"spaceId":"s1","action":{"name":"Greet","icon":"play",)"
        R"("command":"echo \"RUN-$((2+3)) in $PWD root=$TESSARIN_PROJECT_ROOT wt=${TESSARIN_WORKTREE_PATH-none}\""}})"));
    ASSERT_TRUE(listed && listed->find("actions")) << shell;
    const auto action_id = std::string(listed->find("actions")->as_array().at(0).find("id")->as_string());

    auto started = json::parse(e.call("RunProjectAction", R"({"spaceId":"s1","chatId":"c1","actionId":")" + action_id +
                                                              R"(","cols":100,"rows":30})"));
    ASSERT_TRUE(started && started->find("terminal")) << shell;
    EXPECT_EQ(started->find("actionName")->as_string(), "Greet");
    const auto* terminal = started->find("terminal");
    EXPECT_EQ(terminal->find("shell")->as_string(), std::filesystem::path(shell).filename().string());
    const auto id = std::string(terminal->find("id")->as_string());
    const std::uint64_t stream = 900;
    e.client->send(stream, "SubscribeTerminal", R"({"terminalId":")" + id + R"("})");
    auto out = output_until(*e.client, stream, "wt=none");
    EXPECT_NE(out.find("RUN-5 in " + terminal->find("cwd")->as_string()), std::string::npos) << out;
    EXPECT_NE(out.find("root="), std::string::npos) << out;
    EXPECT_NE(out.find("wt=none"), std::string::npos) << out;

    // An unknown action is refused before any terminal opens.
    EXPECT_EQ(e.call("RunProjectAction", R"({"spaceId":"s1","chatId":"c1","actionId":"nope","cols":80,"rows":24})"),
              R"(err: "Project action not found")");
    e.stop();
  }
}

TEST(BannerEndToEnd, AFinishedMockTurnShowsRunFinished) {
  NEED_INSTALLED(test::NotificationDaemon::missing_tools());
  testing::RunningEngine e;
  test::NotificationDaemon daemon(e.home.dir.path());
  ASSERT_TRUE(daemon.ready());
  e.env["DBUS_SESSION_BUS_ADDRESS"] = daemon.address();
  e.start();
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"chat-b","deviceId":")" + e.device +
                                 R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  EXPECT_EQ(e.call("QueueMessage", R"({"chatId":"chat-b","text":"hello"})").substr(0, 1), "{");
  EXPECT_TRUE(daemon.logged(R"("Run finished")", 30s)) << daemon.log();
  EXPECT_TRUE(daemon.logged(R"(Notify "Tessarin")")) << daemon.log();
  e.stop();
}

}  // namespace
}  // namespace tessarin::apps
