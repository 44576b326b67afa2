// The desktop tool on a real X display: Xvfb with xlogo as the driven app,
// the fake tool's screenshots real PNGs of its window (ImageMagick import).
// A screenshot command replies with the picture and its size; the preview
// shows the same window in the watched status. Skips without Xvfb, xlogo or
// import.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "apps/engine_process.hpp"
#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "engine/computer_use/computer_use.hpp"
#include "support/captured_run.hpp"
#include "support/fake_quindesk.hpp"
#include "support/required_program.hpp"
#include "support/rpc_client.hpp"
#include "support/xvfb_server.hpp"

namespace tessarin::engine::computer_use {
namespace {

using namespace std::chrono_literals;

// xlogo on the display, killed when the object goes.
struct Logo {
  pid_t pid = -1;
  explicit Logo(const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_s;
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "/usr/bin/xlogo", geometry = "-geometry", size = "120x90+10+10";
    char* argv[] = {program.data(), geometry.data(), size.data(), nullptr};
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid = -1;
  }
  ~Logo() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(ComputerUseXvfb, RealWindowPicturesReachTheReplyAndTheWatch) {
  NEED_INSTALLED(test::XvfbServer::missing_tools());
  for (const char* tool : {"xlogo", "import", "xwininfo"}) NEED_INSTALLED(test::missing_program(tool));
  test::XvfbServer x;
  ASSERT_FALSE(x.display().empty());
  auto xenv = x.client_env();
  xenv["PATH"] = "/usr/bin:/bin";
  Logo logo(xenv);
  ASSERT_GT(logo.pid, 0);
  // The window is mapped once xwininfo finds it.
  bool mapped = false;
  for (int i = 0; i < 200 && !mapped; ++i) {
    auto r = test::run_captured({"/usr/bin/xwininfo", "-name", "xlogo"}, xenv);
    mapped = r.exit_code == 0;
    if (!mapped) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(mapped) << "xlogo never showed";

  test::FakeQuindesk fake;
  fake.scenario(R"({"answers": {
    "list-apps": {"ok": true, "data": {"apps": [{"name": "xlogo", "pid": )" + std::to_string(logo.pid) + R"(}]}},
    "screenshot --app=xlogo": {"ok": true, "data": {"data": {"window_png": "xlogo"}, "format": "png"}},
    "snapshot --app=xlogo --interactive-only --compact": {"ok": true, "data": {"ref": "@x1:e1"}}
  }})");
  apps::testing::EngineHome home;
  auto env = home.env();
  for (const auto& [name, value] : fake.env()) env[name] = value;
  env["DISPLAY"] = x.display();
  env["XAUTHORITY"] = x.authority();
  apps::testing::EngineProcess engine({}, env, home.dir.path());
  auto client = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(client) << engine.out() << engine.err();
  auto& c = *client;
  std::uint64_t id = 1;
  ASSERT_NE(c.call(id++, "SetComputerUseEnabled", R"({"enabled":true})").find(R"("enabled":true)"), std::string::npos);
  const std::uint64_t watch = id++;
  c.send(watch, "WatchComputerUse", "null");

  auto shot = json::parse(c.call(id++, "ComputerUseDesktop",
                                 R"({"caller":"agent-x","request":{"command":"screenshot","app":"xlogo"}})"))
                  .value();
  ASSERT_TRUE(shot.find("image")) << json::write(shot);
  const auto png = bytes::base64_decode(shot.find("image")->find("data")->as_string()).value();
  const auto size = png_size(png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 120u);
  EXPECT_EQ(size->second, 90u);
  EXPECT_EQ(shot.find("imageSize")->find("width")->as_uint(), 120u);
  EXPECT_EQ(shot.find("tree")->as_string(), R"({"ok":true,"data":{"format":"png"}})");

  ASSERT_NE(c.call(id++, "ComputerUseDesktop", R"({"caller":"agent-x","request":{"command":"snapshot","app":"xlogo"}})")
                .find(R"("app":"xlogo")"),
            std::string::npos);
  auto framed = c.item_where(watch, [](const json::Value& s) {
    const auto* f = s.find("frame");
    return f && f->is_object() && f->find("kind")->as_string() == "app";
  });
  ASSERT_FALSE(framed.is_null());
  EXPECT_EQ(framed.find("frame")->find("width")->as_uint(), 120u);
  EXPECT_EQ(framed.find("app")->as_string(), "xlogo");
}

}  // namespace
}  // namespace tessarin::engine::computer_use
