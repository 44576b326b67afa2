// What reaches a model of the files an agent attaches, over the real engine:
// the agents are the scripted Codex program, the chat they queue into is
// the pinned Claude Code in read-only mode against the fake Messages API,
// which keeps every request. An agent of project P queueing into that chat
// of P another project's image, its own link to it, or another chat's
// stored upload is refused, and no request carries their bytes; the
// window's own upload and P's image reach the model inline.
#include <chrono>

#include <gtest/gtest.h>

#include "api/chats/agent_reach.hpp"
#include "base/bytes/base64.hpp"
#include "base/json/text.hpp"
#include "harness/claude/fake_messages_api.hpp"
#include "support/attachments.hpp"
#include "support/child_process.hpp"
#include "support/engine_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_codex_threads.hpp"
#include "support/git_repo.hpp"
#include "support/offline_claude_code.hpp"
#include "support/record_lock.hpp"
#include "support/required_program.hpp"
#include "support/rpc_client.hpp"
#include "support/store_file.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_png.hpp"

namespace tessarin::mcp {
namespace {

using namespace std::chrono_literals;
using harness::claude::testing::FakeMessagesApi;

std::string err(std::string_view text) { return "err: " + json::write(json::Value(text)); }

using test::tiny_png;

struct AttachedImages : ::testing::Test {
  FakeMessagesApi api;
  test::TempDir home;
  std::filesystem::path data = home.path() / ".tessarin";
  std::filesystem::path project = home.path() / "project";
  std::filesystem::path other = home.path() / "projQ";
  std::filesystem::path threads = home.path() / "threads.jsonl";
  std::unique_ptr<test::EngineProcess> engine;
  std::unique_ptr<test::RpcClient> window;
  std::string device;
  std::uint16_t port = 0;
  std::uint64_t id = 10;

  void SetUp() override {
    NEED_INSTALLED(test::missing_file(CLAUDE_CODE_PROGRAM, "Claude Code"));
    NEED_INSTALLED(test::missing_command("node"));
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(other);
    auto env = test::engine_environment(home.path());
    test::use_offline_claude_code(env, CLAUDE_CODE_PROGRAM, api.base_url());
    env["CLAUDE_CONFIG_DIR"] = (home.path() / ".claude").string();
    env["CODEX_EXECUTABLE"] = std::string(TESSARIN_SOURCE_DIR) + "/tests/support/fake_codex_app_server.py";
    env["FAKE_THREAD_LOG"] = threads.string();
    env["TESSARIN_SESSION_IDLE_MS"] = "60000";
    engine = std::make_unique<test::EngineProcess>(test::built_program("tessarin-engine"), std::vector<std::string>{},
                                                   env, home.path() / "engine.out", home.path() / "engine.out");
    auto bound = engine->wait_for_port();
    ASSERT_TRUE(bound) << engine->out();
    port = *bound;
    window = test::connect_when_ready(port, data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
    device = test::engine_file_text(data / "device-id");
    for (const auto& [space, folder] : {std::pair{"s1", project}, std::pair{"s2", other}})
      ASSERT_EQ(call("Mutate", R"({"op":"createSpace","spaceId":")" + std::string(space) + R"(","deviceId":")" +
                                   device + R"(","path":)" + quoted(folder.string()) + "}"),
                R"({"ok":true})");
  }
  void TearDown() override {
    if (HasFailure() && engine) std::cerr << "engine out:\n" << engine->out() << std::endl;
    if (window) window->send(id++, "StopEngine", "null");
    if (engine) EXPECT_TRUE(engine->wait_for(std::chrono::seconds(60)));
  }

  static std::string quoted(std::string_view v) { return json::write(json::Value(v)); }
  std::string call(std::string_view method, const std::string& params) {
    return window->call(id++, std::string(method), params, 40s);
  }
  void create_chat(std::string_view chat, std::string_view space, const std::filesystem::path& folder,
                   std::string_view harness, std::string_view sandbox) {
    ASSERT_EQ(call("Mutate", R"({"op":"createChat","chatId":")" + std::string(chat) + R"(","deviceId":")" + device +
                                 R"(","spaceId":")" + std::string(space) + R"(","cwd":)" + quoted(folder.string()) +
                                 R"(,"config":{"harness":")" + std::string(harness) + R"(","sandbox":")" +
                                 std::string(sandbox) + R"("}})"),
              R"({"ok":true})");
  }
  // The chat's first run, as the window queues it.
  void run(std::string_view chat, const std::filesystem::path& folder, std::string_view attachments = "") {
    auto queued = call("QueueCommand", R"({"chatId":")" + std::string(chat) +
                                           R"(","command":{"kind":"run","messageId":"m-)" + std::string(chat) +
                                           R"(","request":{"prompt":"hello","cwd":)" + quoted(folder.string()) +
                                           R"(,"sandbox":"workspace-write","harness":"codex","attachments":[)" +
                                           std::string(attachments) + "]}}}");
    ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
  }
  // Whether some request to the model carried `bytes` as an inline image.
  bool sent(std::string_view bytes) const {
    const auto wanted = bytes::base64_encode(bytes);
    for (const auto& body : api.bodies())
      if (body.find(wanted) != std::string::npos) return true;
    return false;
  }
};

TEST_F(AttachedImages, AnAgentsMessageSendsTheModelNoImageBeyondItsBoundsAndTheWindowsStillGo) {
  const auto whiteboard = tiny_png("Q's whiteboard", 0x10);
  const auto q_upload = tiny_png("Q's upload", 0x20);
  const auto shot = tiny_png("P's shot", 0x30);
  const auto window_upload = tiny_png("the window's upload", 0x40);
  test::write_file(other / "whiteboard.png", whiteboard);
  test::write_file(project / "shot.png", shot);
  // The agent's own link in P to Q's image.
  std::filesystem::create_symlink(other / "whiteboard.png", project / "board.png");
  // Q's chat, its run given an upload by the window.
  const auto q_stored = test::upload_whole(*window, id, "upload-q-0001", "q.png", q_upload);
  ASSERT_FALSE(q_stored.empty());
  create_chat("q-chat", "s2", other, "codex", "workspace-write");
  run("q-chat", other, quoted(q_stored));
  // P's agent, and P's read-only Claude Code chat.
  create_chat("agent", "s1", project, "codex", "workspace-write");
  run("agent", project);
  create_chat("cc", "s1", project, "claude-code", "read-only");
  auto token = test::chat_credential(threads, "agent");
  ASSERT_TRUE(token) << test::engine_file_text(threads);
  test::RpcClient agent(port, *token);
  agent.on_failure = [](const std::string& what) { ADD_FAILURE() << what; };

  const auto into_cc = [&](const std::string& attachment, std::string_view extra = "") {
    return R"({"chatId":"cc","text":"look at this","attachments":[)" + quoted(attachment) + "]" + std::string(extra) +
           "}";
  };
  const std::string origin = R"(,"agentOrigin":{"chatId":"agent"})";
  struct Case {
    std::string what;
    test::RpcClient* caller;
    std::string params;
  };
  for (const auto& c : std::vector<Case>{
           {"Q's image", &agent, into_cc((other / "whiteboard.png").string())},
           {"the agent's link to it", &agent, into_cc((project / "board.png").string())},
           {"Q's chat's stored upload", &agent, into_cc(q_stored)},
           {"Q's image, for the agent named", window.get(), into_cc((other / "whiteboard.png").string(), origin)},
           {"Q's upload, for the agent named", window.get(), into_cc(q_stored, origin)},
       })
    EXPECT_EQ(c.caller->call(id++, "QueueMessage", c.params, 40s), err(api::attachment_outside_text())) << c.what;

  // The window's message, with its own upload and P's image.
  const auto mine = test::upload_whole(*window, id, "upload-w-0001", "w.png", window_upload);
  ASSERT_FALSE(mine.empty());
  auto queued = call("QueueMessage", R"({"chatId":"cc","text":"and these","attachments":[)" + quoted(mine) + "," +
                                         quoted((project / "shot.png").string()) + "]}");
  ASSERT_TRUE(queued.starts_with(R"({"id":")")) << queued;
  test::eventually([&] { return sent(window_upload) && sent(shot); }, 120s);
  EXPECT_TRUE(sent(window_upload)) << api.streamed() << " requests";
  EXPECT_TRUE(sent(shot)) << api.streamed() << " requests";
  EXPECT_FALSE(sent(whiteboard));
  EXPECT_FALSE(sent(q_upload));
}

// The engine's own store linked into the project as an image (a hard-link
// backup) and attached by the window to a Claude Code chat beside a plain
// image: the plain one reaches the model, the store's bytes never, and the
// engine keeps its locks on the store, so another program's open and close
// of it afterwards deletes none of the files the engine has open.
TEST_F(AttachedImages, TheStoreLinkedInAsAnImageIsNotSentAndTheEngineKeepsItsLocksOnIt) {
  const auto store = test::docs_file(data);
  ASSERT_FALSE(store.empty());
  ASSERT_TRUE(test::holds_store_locks(engine->pid(), store));
  std::filesystem::create_hard_link(store, project / "pic.png");
  const auto shot = tiny_png("P's own shot", 0x50);
  test::write_file(project / "shot.png", shot);
  create_chat("cc", "s1", project, "claude-code", "read-only");
  auto queued = call("QueueMessage", R"({"chatId":"cc","text":"look at these","attachments":[)" +
                                         quoted((project / "pic.png").string()) + "," +
                                         quoted((project / "shot.png").string()) + "]}");
  ASSERT_TRUE(queued.starts_with(R"({"id":")")) << queued;
  test::eventually([&] { return sent(shot); }, 120s);
  EXPECT_TRUE(sent(shot)) << api.streamed() << " requests";
  for (const auto& body : api.bodies())
    EXPECT_EQ(body.find(bytes::base64_encode("SQLite format 3")), std::string::npos) << "the store was sent";
  EXPECT_TRUE(test::holds_store_locks(engine->pid(), store)) << "the attachment dropped the engine's locks";
  EXPECT_EQ(test::run_sql(store, "SELECT name FROM sqlite_master WHERE type='table'"), "");
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(engine->pid()) + "/fd", ec)) {
    std::error_code read_ec;
    const auto target = std::filesystem::read_symlink(fd.path(), read_ec).string();
    EXPECT_FALSE(target.find("docs.sqlite3") != std::string::npos && target.ends_with(" (deleted)")) << target;
  }
  EXPECT_TRUE(test::holds_store_locks(engine->pid(), store));
}

}  // namespace
}  // namespace tessarin::mcp
