// The agent-update and connection banners end to end: the engine program
// posts them with the real notify-send to the mock notification daemon on a
// private bus. The update comes from the engine's own check of a scripted
// Claude Code against a loopback npm registry; the connection is the
// registry room's on the fake sync service, which then drops the room's
// socket and refuses it back.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/notification_daemon.hpp"
#include "support/required_program.hpp"

namespace tessarin::engine::notifications {
namespace {

using namespace std::chrono_literals;
using Reply = test::FakeHttpServer::Reply;

// The banners the daemon was asked to show whose line holds `part`.
std::size_t occurrences(const std::string& log, std::string_view part) {
  std::size_t count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" Notify ") != std::string::npos && line.find(part) != std::string::npos) ++count;
  return count;
}

TEST(BannerEndToEnd, AnAgentUpdateTheEngineFindsIsAnnouncedOnce) {
  NEED_INSTALLED(test::NotificationDaemon::missing_tools());
  apps::testing::RunningEngine e;
  test::NotificationDaemon daemon(e.home.dir.path());
  ASSERT_TRUE(daemon.ready());
  // Claude Code at 2.0.14 while the registry offers 2.1.0.
  const auto claude = e.home.dir.path() / "bin" / "claude";
  std::filesystem::create_directories(claude.parent_path());
  std::ofstream(claude) << "#!/bin/sh\ncase \"$1\" in\n"
                           "  doctor) echo 'Auto-update channel: latest';;\n"
                           "  *) echo '2.0.14 (Claude Code)';;\n"
                           "esac\n";
  ::chmod(claude.c_str(), 0755);
  test::FakeHttpServer feeds;
  feeds.set("/@anthropic-ai%2fclaude-code/latest", Reply(200, {}, R"({"version":"2.1.0"})"));
  e.env["CLAUDE_CODE_EXECUTABLE"] = claude.string();
  e.env["TESSARIN_AGENT_NPM_REGISTRY"] = feeds.base();
  e.env["TESSARIN_AGENT_GITHUB_API"] = feeds.base();
  e.env["DBUS_SESSION_BUS_ADDRESS"] = daemon.address();
  e.start();

  const std::string banner = R"("1 agent update available" "A coding agent update is ready")";
  EXPECT_TRUE(daemon.logged(banner, 30s)) << daemon.log();
  EXPECT_TRUE(daemon.logged(R"(Notify "Tessarin")")) << daemon.log();
  // The same offer found again is not announced again.
  auto checked = e.client->call(e.next_id++, "CheckHarnessUpdates", R"({"harness":"claude-code"})", 60s);
  EXPECT_NE(checked.find(R"("latestVersion":"2.1.0")"), std::string::npos) << checked;
  std::this_thread::sleep_for(2500ms);  // past the banner task's one-second settling
  EXPECT_EQ(occurrences(daemon.log(), "agent update"), 1u) << daemon.log();
  e.stop();
}

TEST(BannerEndToEnd, LosingTheRegistryRoomShowsConnectionUnavailableOnce) {
  NEED_INSTALLED(test::NotificationDaemon::missing_tools());
  test::FakeSync fake;
  const std::string org = "org-1";
  const auto room = test::FakeSync::registry_room(org);
  apps::testing::RunningEngine e;
  test::NotificationDaemon daemon(e.home.dir.path());
  ASSERT_TRUE(daemon.ready());
  e.env["TESSARIN_EDGE_URL"] = fake.base();
  e.env["TESSARIN_EDGE_TOKEN"] = "dev-secret-token";
  e.env["TESSARIN_ORG_ID"] = org;
  e.env["DBUS_SESSION_BUS_ADDRESS"] = daemon.address();
  e.start();

  // The window's watch shows the room connected.
  const std::uint64_t watch = 900;
  e.client->send(watch, "WatchConnectivity", "null");
  auto connected = e.client->item_where(
      watch, [](const json::Value& item) { return item.find("state")->as_string() == "connected"; }, 30s);
  ASSERT_FALSE(connected.is_null()) << e.engine->out();
  // The banner task's first report came before the engine answered; the
  // five seconds after it give no banner.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(occurrences(daemon.log(), "Connection unavailable"), 0u) << daemon.log();

  fake.refuse_dials(true);
  fake.drop_sockets(room);
  auto lost = e.client->item_where(
      watch, [](const json::Value& item) { return item.find("state")->as_string() != "connected"; }, 30s);
  ASSERT_FALSE(lost.is_null());
  // The socket went down, then the rejoin failed: one banner, whichever of
  // the two states the view showed first.
  ASSERT_TRUE(daemon.logged("Connection unavailable", 20s)) << daemon.log();
  const auto log = daemon.log();
  EXPECT_TRUE(log.find(R"("Connection unavailable" "Your device is offline")") != std::string::npos ||
              log.find(R"("Connection unavailable" "Tessarin is trying to reconnect")") != std::string::npos)
      << log;
  std::this_thread::sleep_for(3s);  // a few more samples of the view, each a failed rejoin
  EXPECT_EQ(occurrences(daemon.log(), "Connection unavailable"), 1u) << daemon.log();

  // Back, and lost again: a second banner.
  fake.refuse_dials(false);
  ASSERT_FALSE(e.client
                   ->item_where(
                       watch, [](const json::Value& item) { return item.find("state")->as_string() == "connected"; },
                       60s)
                   .is_null());
  fake.refuse_dials(true);
  fake.drop_sockets(room);
  for (auto until = std::chrono::steady_clock::now() + 20s;
       occurrences(daemon.log(), "Connection unavailable") < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(occurrences(daemon.log(), "Connection unavailable"), 2u) << daemon.log();
  fake.refuse_dials(false);
  e.stop();
}

}  // namespace
}  // namespace tessarin::engine::notifications
