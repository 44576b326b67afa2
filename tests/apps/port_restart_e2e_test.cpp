// An engine on a fixed port comes back on it at once after a crash or a
// stop while a window is connected: the old engine's side of that
// connection, still bound to the port (TIME-WAIT, FIN-WAIT), must not keep
// the next engine from listening for the minute it lasts.
#include <signal.h>

#include "engine_process.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;
using testing::EngineHome;
using testing::EngineProcess;

TEST(PortRestartE2E, TheNextEngineListensOnThePortAtOnceWithTheWindowStillConnected) {
  enum class Stop { kill, stop_engine };
  const struct {
    const char* name;
    Stop how;
  } cases[] = {{"kill -9", Stop::kill}, {"StopEngine", Stop::stop_engine}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHome home;
    const auto port = testing::free_loopback_port();
    ASSERT_NE(port, 0);
    auto env = home.env();
    env["TESSARIN_IPC_PORT"] = std::to_string(port);
    std::filesystem::create_directories(home.dir.path() / "first");
    std::filesystem::create_directories(home.dir.path() / "second");

    auto first = std::make_unique<EngineProcess>(std::vector<std::string>{}, env, home.dir.path() / "first");
    auto client = testing::connect_when_ready(*first, home);
    ASSERT_TRUE(client) << first->out() << first->err();
    // The window holds a watch: its connection stays open through the stop.
    client->send(5, "UpdateStatus", "null");
    ASSERT_FALSE(client->next_item(5).is_null());

    if (c.how == Stop::kill) {
      ::kill(first->pid(), SIGKILL);
      EXPECT_EQ(first->wait(), 128 + SIGKILL);
    } else {
      client->send(6, "StopEngine", "null");
      EXPECT_EQ(first->wait_for(60s).value_or(-1), 0) << first->err();
    }

    // Its minute of retries would outlast the old connection's TIME-WAIT;
    // a sound engine listens as soon as it is up.
    EngineProcess second({}, env, home.dir.path() / "second");
    const auto listening = second.wait_for_port(30s);
    if (!listening) {
      ADD_FAILURE() << "the next engine did not listen\n" << second.out() << second.err();
      continue;
    }
    EXPECT_EQ(*listening, port);
    EXPECT_EQ(second.out().find("Address already in use"), std::string::npos) << second.out();
    std::uint64_t id = 1'000'000;
    auto again = ::tessarin::test::connect_when_ready(
        port, home.data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
    EXPECT_EQ(again->call(id++, "EngineReady", "null"), R"({"ready":true})");
    client.reset();
  }
}

}  // namespace
}  // namespace tessarin::apps
