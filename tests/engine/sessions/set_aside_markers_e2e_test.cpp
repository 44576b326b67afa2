// The engine program starting on a journals folder where a killed engine
// left markers it had renamed aside ("<marker>.gone-<pid>-<n>") and not yet
// deleted: the start deletes them, and keeps the live markers, the journals
// and every other file.
#include <filesystem>
#include <string>
#include <vector>

#include "apps/engine_process.hpp"
#include "base/fs/atomic_write.hpp"

namespace tessarin::engine::sessions {
namespace {

using namespace std::chrono_literals;

void write_file(const std::filesystem::path& path, const std::string& text) {
  ASSERT_TRUE(fs::write_file_atomic(path, text)) << path;
}

TEST(SetAsideMarkers, TheStartDeletesThemAndKeepsLiveMarkers) {
  apps::testing::EngineHome home;
  const auto journals = home.data / "journals";
  std::filesystem::create_directories(journals);
  const std::string resume =
      R"({"chatId":"chat-a","messageId":"m-1","harness":"claude-code","startedAt":1,"request":{}})";
  const std::vector<std::string> gone{"chat-a.resume.gone-4242-0", "chat-a.stopped.gone-4242-1",
                                      "chat-c.resume.gone-17-12", "chat-c.shutdown.gone-17-13"};
  for (const auto& name : gone) write_file(journals / name, resume);
  // A live Stop and shutdown mark of a chat without a run to resume, its
  // journal, and names that only look alike.
  const std::vector<std::string> kept{"chat-b.stopped", "chat-b.shutdown", "chat-b.jsonl",
                                      "chat-d.jsonl.gone-1-2", "chat-e.resume.gone-1", "notes.gone-3-4"};
  for (const auto& name : kept) write_file(journals / name, name.ends_with(".jsonl") ? "" : "{}");

  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto connection = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(connection) << engine.out() << engine.err();
  for (const auto& name : gone) EXPECT_FALSE(std::filesystem::exists(journals / name)) << name << " is still there";
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(journals / name)) << name << " went";
  connection->send(1, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(60s)) << "the engine did not stop";
}

}  // namespace
}  // namespace tessarin::engine::sessions
