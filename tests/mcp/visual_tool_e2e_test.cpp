// show_visual against the real engine: the bridge driven by the MCP client
// SDK (skipped when it is not installed), in a mock turn held open.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/text.hpp"
#include "support/captured_run.hpp"
#include "support/child_process.hpp"
#include "support/engine_process.hpp"
#include "support/git_repo.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::mcp {
namespace {

// The test seeds a project folder, starts an engine, opens a chat whose turn stays open, then lets
// a node script do the MCP work and judges it by its exit code, its output and the files left in
// the data folder. Each ASSERT ends the test at once, because the later steps depend on what it
// guards.
TEST(McpVisualTool, TheClientSdkShowsAVisualWithAssetsByPath) {
  const std::filesystem::path clients = MCP_CLIENTS_DIR;
  NEED_INSTALLED(
      test::missing_file(clients / "node_modules/@modelcontextprotocol/sdk/package.json", "the MCP client SDK"));
  // Declared before the engine, so it is destroyed after it: the folder outlives the object that
  // runs a process on it.
  test::TempDir home;
  const auto data = home.path() / ".tessarin";
  const auto checkout = home.path() / "project";
  // The length is passed because the header holds NUL bytes; without it the string would end after
  // the fifth byte.
  test::write_file(checkout / "assets/model.glb", std::string("glTF\x02\0\0\0", 8) + std::string(32, 'g'));
  test::write_file(checkout / "assets/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, 'p'));
  // This is 8,388,609 bytes, one more than 8 MiB.
  test::write_file(checkout / "assets/big.bin", std::string(8 * 1024 * 1024 + 1, 'b'));
  // Outside the working folder, and links pointing out of it and within it.
  test::write_file(home.path() / "secret.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, 's'));
  std::filesystem::create_symlink(home.path() / "secret.png", checkout / "assets/out.png");
  // A relative target is resolved from the link's own folder, so this one leads to
  // assets/logo.png.
  std::filesystem::create_symlink("logo.png", checkout / "assets/alias.png");

  auto env = test::engine_environment(home.path());
  env["TESSARIN_MOCK_QUESTION"] = "1";
  test::EngineProcess engine(test::built_program("tessarin-engine"), {}, env, home.path() / "engine.out",
                             home.path() / "engine.err");
  auto port = engine.wait_for_port();
  ASSERT_TRUE(port) << engine.out() << engine.err();
  std::uint64_t id = 10;
  auto agent = test::connect_when_ready(*port, data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
  const auto device = test::engine_file_text(data / "device-id");
  // The path goes through the JSON writer so that quotes or backslashes in it are escaped; the
  // device id is pasted in as it stands.
  ASSERT_EQ(agent->call(id++, "Mutate",
                        R"({"op":"createChat","chatId":"c1","deviceId":")" + device + R"(","cwd":)" +
                            json::write(json::Value(checkout.string())) +
                            R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  // The mock's question holds the turn open; wait until a visual is taken.
  auto queued = agent->call(id++, "QueueCommand",
                            R"({"chatId":"c1","command":{"kind":"run","messageId":"m1","request":{"prompt":"plan it","cwd":)" +
                                json::write(json::Value(checkout.string())) +
                                R"(,"sandbox":"workspace-write","harness":"mock"}}})");
  ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
  std::string probe;
  // Asks up to 500 times with pauses of 20 ms, about 10 seconds plus the calls themselves. An
  // answer that starts with an id means the visual was taken. The last answer is kept outside the
  // loop so that the assertion can print it.
  for (int i = 0; i < 500; ++i) {
    probe = agent->call(id++, "PublishVisual", R"({"chatId":"c1","title":"probe","script":"return function() return 'x' end"})");
    if (probe.starts_with(R"({"id":)")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(probe.starts_with(R"({"id":)")) << probe;

  const std::filesystem::path check = std::filesystem::path(MCP_SDK_CHECK).parent_path() / "visual_check.mjs";
  auto run = test::run_captured({test::find_program("node").value_or("node"), check.string(), clients.string(),
                                 test::built_program("tessarin-engine"), "c1", checkout.string()},
                                {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
                                 {"TESSARIN_IPC_PORT", std::to_string(*port)}},
                                std::nullopt, std::chrono::seconds(120));
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "ok\n");
  // Nothing refused reached the engine: no file of the data folder is named
  // after a refused asset or holds the engine's token.
  const auto token = test::engine_file_text(data / "ipc-token");
  // An empty token would be found at position 0 of any file, so the search below would fail with a
  // misleading message.
  ASSERT_FALSE(token.empty());
  std::size_t uploads = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file() || entry.path() == data / "ipc-token") continue;
    const auto name = entry.path().filename().string();
    EXPECT_EQ(name.find("leak"), std::string::npos) << entry.path();
    // The name check above covers the whole data folder, while the token search and the count
    // cover just the files directly inside a folder called uploads.
    if (entry.path().parent_path().filename() != "uploads") continue;
    ++uploads;
    EXPECT_EQ(test::engine_file_text(entry.path()).find(token), std::string::npos) << entry.path();
  }
  EXPECT_GT(uploads, 0u);  // the visuals shown did publish their assets
  if (::testing::Test::HasFailure()) std::cerr << "engine err:\n" << engine.err() << std::endl;
  agent->send(id++, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace tessarin::mcp
