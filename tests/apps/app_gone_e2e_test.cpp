// The app-gone watcher end to end: the engine program runs from a managed
// install (`~/.tessarin/app/<version>/`, started through `current`), and the
// install's `current` goes away while a mock agent's turn is running. The
// engine keeps going until the turn has ended, and stops at the watcher's
// next look after that.
#include <chrono>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "engine_process.hpp"
#include "support/rpc_client.hpp"
#include "support/transcript.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;

// Everything the engine logged: its standard output and its log files.
std::string everything_logged(const test::EngineProcess& engine, const std::filesystem::path& data) {
  std::string text = engine.out();
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(data / "logs", ec)) text += testing::slurp(file.path());
  return text;
}

TEST(AppGoneEndToEnd, ARunningTurnKeepsTheEngineUntilItEnds) {
  testing::EngineHome home;
  const auto root = home.home / ".tessarin" / "app";
  std::filesystem::create_directories(root / "1.0.0");
  const auto program = root / "1.0.0" / "tessarin-engine";
  std::error_code linked;
  std::filesystem::create_hard_link(testing::engine_binary(), program, linked);
  if (linked) std::filesystem::copy_file(testing::engine_binary(), program);
  std::filesystem::create_directory_symlink(root / "1.0.0", root / "current");

  auto env = home.env();
  // Eight events six seconds apart: a turn of about 48 s, past the
  // watcher's first look 30 s after the engine opened.
  env["TESSARIN_MOCK_DELAY_MS"] = "6000";
  test::EngineProcess engine(root / "current" / "tessarin-engine", {}, env, home.dir.path() / "stdout.txt",
                             home.dir.path() / "stderr.txt");
  ASSERT_TRUE(engine.started());
  auto port = engine.wait_for_port();
  ASSERT_TRUE(port) << engine.out() << engine.err();
  std::uint64_t id = 1'000'000;
  auto client = test::connect_when_ready(*port, home.data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
  ASSERT_TRUE(client) << engine.out();
  const auto device = testing::slurp(home.data / "device-id");

  ASSERT_EQ(client->call(id++, "Mutate", R"({"op":"createChat","chatId":"c1","deviceId":")" + device +
                                             R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  test::Transcript transcript;
  const std::uint64_t watch = 900;
  client->send(watch, "WatchDocMessages", R"({"chatId":"c1"})");
  transcript.apply(client->next_item(watch));
  ASSERT_EQ(client->call(id++, "QueueMessage", R"({"chatId":"c1","text":"hello"})").substr(0, 1), "{");
  auto started = client->item_where(watch, [&](const json::Value& item) {
    transcript.apply(item);
    return !transcript.with_role("assistant").empty();
  }, 30s);
  ASSERT_FALSE(started.is_null()) << "the turn did not start";

  // The desktop application is gone.
  std::filesystem::remove(root / "current");
  EXPECT_FALSE(engine.wait_for(40s)) << "the engine stopped during the turn\n" << everything_logged(engine, home.data);

  // The turn ends as it would have; then the engine stops by itself.
  auto settled = [&] {
    auto replies = transcript.with_role("assistant");
    return !replies.empty() && test::Transcript::status(*replies.back()) != "streaming";
  };
  while (!settled()) {
    auto item = client->next_item(watch, 30s);
    if (item.is_null()) break;
    transcript.apply(item);
  }
  ASSERT_TRUE(settled()) << "the turn did not end";
  EXPECT_EQ(engine.wait_for(60s), 0) << everything_logged(engine, home.data);
  EXPECT_NE(everything_logged(engine, home.data).find("the app is gone; stopping the background engine"),
            std::string::npos);
}

}  // namespace
}  // namespace tessarin::apps
