// The design and HTML page tools against the real engine: the bridge driven
// by the MCP client SDK (skipped when it is not installed), the desktop
// window played by a WebSocket client that watches WatchDesignRequests,
// answers every render and sends page reports.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/captured_run.hpp"
#include "support/child_process.hpp"
#include "support/engine_process.hpp"
#include "support/git_repo.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::mcp {
namespace {

// The window: answers screenshots with a tiny PNG and previews with an
// image, a content height and one console line; opens need no answer.
class Window {
public:
  // The watch runs under id 1 while serve() numbers its calls from 10, so the two never share an
  // id on this connection. The thread starts last because serve() uses client_ at once.
  Window(std::uint16_t port, const std::filesystem::path& data) {
    std::uint64_t id = 500;
    client_ = test::connect_when_ready(port, data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
    client_->send(1, "WatchDesignRequests", "null");
    thread_ = std::thread([this] { serve(); });
  }
  // The flag has to be set before the join, or serve() would loop forever. The join in turn keeps
  // client_ alive until the thread has stopped using it, and a std::thread destroyed while still
  // joinable would terminate the process.
  ~Window() {
    stop_ = true;
    thread_.join();
  }
  // Waits until the engine sees the watcher (a canvas open goes through).
  bool ready(test::RpcClient& agent, std::uint64_t& id) {
    // Up to 300 tries with 10 ms pauses, so about three seconds plus the time of the calls. The id
    // is taken by reference so that the caller goes on with numbers not yet used on its
    // connection.
    for (int i = 0; i < 300; ++i) {
      if (agent.call(id++, "DesignOpen", R"({"chatId":"c1","canvas":true})") == "{}") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Counts answered screenshots and previews only. It is atomic because the serving thread raises
  // it while the test thread reads it.
  std::atomic<int> answered{0};

private:
  void serve() {
    std::uint64_t id = 10;
    while (!stop_) {
      // The 50 ms limit lets the loop look at stop_ again when no request comes; an unbounded wait
      // here would hang the destructor's join.
      auto item = client_->item_within(std::chrono::milliseconds(50));
      if (!item) continue;
      const auto& request = item->second;
      const auto kind = json::string_member_or_empty(request, "kind");
      const auto rid = json::string_member_or_empty(request, "requestId");
      // Each answer carries the requestId of the request it belongs to. Any other kind, such as an
      // open, takes the last branch and skips the count.
      if (kind == "screenshot")
        client_->call(id++, "DesignRespond",
                      R"({"requestId":")" + rid + R"(","ok":true,"base64":"iVBORw0KGgo=","width":390,"height":844})");
      else if (kind == "htmlPreview")
        client_->call(id++, "DesignRespond",
                      R"({"requestId":")" + rid +
                          R"(","ok":true,"base64":"AAAA","width":800,"height":600,"contentHeight":812.2,"console":[["log","hi"]]})");
      else
        continue;
      ++answered;
    }
  }
  std::unique_ptr<test::RpcClient> client_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(McpDesignTools, TheClientSdkDrivesTheDesignPaneAndShowsAPage) {
  const std::filesystem::path clients = MCP_CLIENTS_DIR;
  NEED_INSTALLED(
      test::missing_file(clients / "node_modules/@modelcontextprotocol/sdk/package.json", "the MCP client SDK"));
  test::TempDir home;
  const auto data = home.path() / ".tessarin";
  const auto checkout = home.path() / "project";
  test::write_file(checkout / "designs/home.html", "<h1>Home</h1>");
  // The length of 16 is needed because the literal holds NUL bytes: built from the pointer alone,
  // the string would end after the first 8 bytes.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // Padded with 64 zero bytes to 80 in all. The test looks only at how the file is embedded in the
  // page, never at its pixels.
  test::write_file(checkout / "designs/logo.png", png + std::string(64, '\0'));
  test::write_file(checkout / "report.html", R"(<h1>Report</h1><img src="asset:logo.png">)");

  auto env = test::engine_environment(home.path());
  env["TESSARIN_MOCK_QUESTION"] = "1";
  test::EngineProcess engine(test::built_program("tessarin-engine"), {}, env, home.path() / "engine.out",
                             home.path() / "engine.err");
  // Runs on every way out, a failed ASSERT included. It is declared after the engine, so it is
  // destroyed first and can still read the engine's error output.
  struct ShowLog {
    test::EngineProcess& engine;
    ~ShowLog() {
      if (::testing::Test::HasFailure()) std::cerr << "engine err:\n" << engine.err() << std::endl;
    }
  } show_log{engine};
  auto port = engine.wait_for_port();
  ASSERT_TRUE(port) << engine.out() << engine.err();
  std::uint64_t id = 10;
  auto agent = test::connect_when_ready(*port, data, [](const std::string& what) { ADD_FAILURE() << what; }, id);
  const auto device = test::engine_file_text(data / "device-id");
  // json::write supplies the quotes and escapes of the checkout path, which is why the raw text
  // around it has none. The chat is tied to the device id found in the engine's data directory.
  ASSERT_EQ(agent->call(id++, "Mutate",
                        R"({"op":"createChat","chatId":"c1","deviceId":")" + device + R"(","cwd":)" +
                            json::write(json::Value(checkout.string())) +
                            R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  auto window = std::make_unique<Window>(*port, data);
  ASSERT_TRUE(window->ready(*agent, id));
  // These reports go over the agent's connection; Window itself only answers renders.
  ASSERT_EQ(agent->call(id++, "DesignReport", R"({"chatId":"c1","kind":"loaded","path":"designs/home.html"})"), "{}");
  ASSERT_EQ(agent->call(id++, "DesignReport",
                        R"({"chatId":"c1","kind":"console","level":"warn","message":"careful","source":"app.js","line":3})"),
            "{}");
  // show_html needs a running turn: the mock's question holds one open.
  auto queued = agent->call(id++, "QueueCommand",
                            R"({"chatId":"c1","command":{"kind":"run","messageId":"m1","request":{"prompt":"plan it","cwd":)" +
                                json::write(json::Value(checkout.string())) +
                                R"(,"sandbox":"workspace-write","harness":"mock"}}})");
  // A commandId shows only that the command was accepted, not that the turn is running, hence the
  // polling below.
  ASSERT_TRUE(queued.starts_with(R"({"commandId":")")) << queued;
  std::string probe;
  // Publishes until a reply carries an id: at most 500 tries 20 ms apart, about ten seconds plus
  // the calls. The last reply is kept so that a failure shows it.
  for (int i = 0; i < 500; ++i) {
    probe = agent->call(id++, "PublishHtml", R"({"chatId":"c1","title":"probe","html":"<p>probe</p>"})");
    if (probe.starts_with(R"({"id":)")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(probe.starts_with(R"({"id":)")) << probe;

  const std::filesystem::path check = std::filesystem::path(MCP_SDK_CHECK).parent_path() / "design_check.mjs";
  // HOME and the port point the script at the engine started above, and the chat id and checkout
  // match the chat created there.
  auto run = test::run_captured({test::find_program("node").value_or("node"), check.string(), clients.string(),
                                 test::built_program("tessarin-engine"), "c1", checkout.string()},
                                {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
                                 {"TESSARIN_IPC_PORT", std::to_string(*port)}},
                                std::nullopt, std::chrono::seconds(120));
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_EQ(run.out, "ok\n");
  // An exact count, so a render that is missing or repeated fails the test.
  EXPECT_EQ(window->answered.load(), 2);
  // Stops the window's thread and drops its connection now; left to the end of the scope, that
  // would happen only after StopEngine.
  window.reset();
  // The shown page went out self-contained: its image inlined.
  bool inlined = false;
  // The probe was published too, so pages are told apart by their Report heading. A matching page
  // must start with the doctype and have its asset: reference replaced by a data: URI.
  for (auto& f : std::filesystem::recursive_directory_iterator(home.path()))
    if (f.path().filename().string().ends_with("-page.html")) {
      auto text = test::read_file(f.path());
      if (text.find("<h1>Report</h1>") != std::string::npos)
        inlined = text.starts_with("<!doctype html><h1>Report</h1><img src=\"data:image/png;base64,");
    }
  EXPECT_TRUE(inlined);
  // Sent without waiting for a reply; the engine's exit within 60 seconds is what is checked.
  agent->send(id++, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace tessarin::mcp
