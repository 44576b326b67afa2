// The remote-access family on its own, with a stand-in for the engine
// behind the paired devices' door: the params' reading texts, the checks of
// SetRemoteAccess and their order, what needs the host and what does not,
// and the Direct Link stopped (listener, then sessions) when turned off.
#include <gtest/gtest.h>

#include "apps/engine_process.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/remote_access/remote_access_methods.hpp"
#include "support/fake_rpc_handler.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::remote_access {
namespace {

struct RemoteAccessMethods : ::testing::Test {
  test::LogCapture& log = test::LogCapture::instance("info");
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  test::TempDir dir;
  std::shared_ptr<dispatch::PairedDeviceDoor> door = std::make_shared<dispatch::PairedDeviceDoor>();
  std::shared_ptr<RemoteAccess> access = make();

  std::shared_ptr<RemoteAccess> make() {
    return std::make_shared<RemoteAccess>(dir.path(), "device-0123456789", env::Environment::from({}), door,
                                          rt::system_clock());
  }
  void TearDown() override { (void)rt::block_on(runtime, access->stop()); }

  // The reply as JSON text, or "err: " and the error's text.
  std::string call(std::string_view method, std::string_view params = "null") {
    dispatch::MethodTableBuilder table;
    EXPECT_TRUE(register_remote_access_methods(table, access));
    const auto methods = std::move(table).freeze();
    auto reply =
        rt::block_on(runtime, methods->arm(api::find_method(method)->method)->run(api::params_envelope(json::parse(params).value()))).value();
    if (!reply) return "err: " + reply.error().text();
    if (auto* v = std::get_if<json::Value>(&*reply)) return json::write(*v);
    return "stream";
  }
};

TEST_F(RemoteAccessMethods, ParamsAndChecksAnswerWithTheirTexts) {
  struct Case {
    std::string_view method, params, expected;
  };
  const Case cases[] = {
      {"SetRemoteAccess", "{}", "err: bad params: missing field `enabled`"},
      {"SetRemoteAccess", R"({"enabled":"yes"})", "err: bad params: invalid type: string \"yes\", expected a boolean"},
      {"SetRemoteAccess", R"({"enabled":false,"bind":"LAN"})",
       R"(err: bad params: bind must be lan, tailnet, all or an IP address, not "LAN")"},
      {"SetRemoteAccess", R"({"enabled":false,"port":70000})", "err: bad params: invalid value: integer `70000`, expected u16"},
      {"SetRemoteAccess", R"({"enabled":false,"bind":"::"})", "err: binding every interface needs confirmAll: true"},
      {"SetRemoteAccess", R"({"enabled":false,"bind":"0.0.0.0"})", "err: binding every interface needs confirmAll: true"},
      // Port 0 would be a new port at each start; it is refused before the bind's confirmation.
      {"SetRemoteAccess", R"({"enabled":false,"port":0})", "err: port must not be 0"},
      {"SetRemoteAccess", R"({"enabled":true,"bind":"all","port":0})", "err: port must not be 0"},
      {"BeginPairing", "null", "err: turn on remote access before pairing a device"},
      // Without the engine's door the host cannot be made; cancelling needs none.
      {"ListPairedDevices", "null", "err: remote access isn't available in this engine"},
      {"CancelPairing", "null", R"({"ok":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.params), c.expected) << c.method << " " << c.params;
  // Nothing was saved by the refused calls.
  EXPECT_FALSE(std::filesystem::exists(settings_path(dir.path())));
  EXPECT_FALSE(std::filesystem::exists(dir / "remote" / "identity.key"));

  door->set(std::make_shared<test::FakeRpcHandler>());
  const Case with_host[] = {
      {"ApprovePairing", R"({"requestId":"r1"})", "err: bad params: missing field `scopes`"},
      {"ApprovePairing", R"({"requestId":"r1","scopes":["root"]})",
       "err: bad params: unknown variant `root`, expected one of `observe`, `drive`, `review`, `workspace`, `terminal`, `admin`"},
      {"ApprovePairing", R"({"requestId":"r1","scopes":["observe","observe"]})", "err: no such pairing request"},
      {"RejectPairing", R"({"requestId":"r1"})", "err: no such pairing request"},
      {"RejectPairing", "{}", "err: bad params: missing field `requestId`"},
      {"UpdatePairedDevice", R"({"deviceId":"nobody","name":"x"})", "err: no such paired device"},
      {"RevokePairedDevice", R"({"deviceId":"nobody"})", "err: no such paired device"},
      {"ListPairedDevices", "null", R"({"devices":[]})"},
      {"ListRemoteAudit", "null", R"({"entries":[]})"},
      {"ListRemoteAudit", "{}", R"({"entries":[]})"},
      {"ListRemoteAudit", R"({"deviceId":7})", "err: bad params: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : with_host) EXPECT_EQ(call(c.method, c.params), c.expected) << c.method << " " << c.params;
  EXPECT_TRUE(std::filesystem::exists(dir / "remote" / "identity.key"));
}

TEST_F(RemoteAccessMethods, WithoutTheHostItsMethodsAreRefusedBeforeTheirParamsAreRead) {
  for (auto [method, params] : {std::pair{"ApprovePairing", "{}"}, {"RejectPairing", "[1]"},
                                {"ListRemoteAudit", R"({"deviceId":7})"}, {"RevokePairedDevice", "null"}})
    EXPECT_EQ(call(method, params), "err: remote access isn't available in this engine") << method;
  // The settings need no host: their params are read first.
  EXPECT_EQ(call("SetRemoteAccess", "{}"), "err: bad params: missing field `enabled`");
}

TEST_F(RemoteAccessMethods, OnOffAndEveryInterfaceOnceConfirmed) {
  door->set(std::make_shared<test::FakeRpcHandler>());
  const auto port = apps::testing::free_loopback_port();
  auto status = json::parse(call("SetRemoteAccess", R"({"enabled":true,"bind":"127.0.0.1","port":)" +
                                                        std::to_string(port) + "}"))
                    .value();
  ASSERT_EQ(json::write(*status.find("listening")), "true") << json::write(status);
  EXPECT_EQ(status.find("port")->as_uint(), port);
  EXPECT_EQ(load_settings(dir.path()), (Settings{true, "127.0.0.1", port}));
  auto offer = json::parse(call("BeginPairing")).value();
  EXPECT_TRUE(offer.find("uri")->as_string().starts_with("tessarin://pair?"));
  // Port 0 is refused and changes nothing: the listener and its offer stay.
  EXPECT_EQ(call("SetRemoteAccess", R"({"enabled":true,"port":0})"), "err: port must not be 0");
  EXPECT_EQ(load_settings(dir.path()), (Settings{true, "127.0.0.1", port}));
  EXPECT_NE(call("RemoteStatus").find(R"("port":)" + std::to_string(port) + R"(,"listening":true)"),
            std::string::npos);

  // Turned off: the listener stops first, the host's offer goes with it.
  log.clear();
  auto off = json::parse(call("SetRemoteAccess", R"({"enabled":false})")).value();
  EXPECT_EQ(json::write(*off.find("listening")), "false");
  EXPECT_EQ(json::write(*off.find("bind")), R"("127.0.0.1")");
  EXPECT_EQ(log.lines_with("remote: Direct Link stopped").size(), 1u);
  EXPECT_EQ(call("BeginPairing"), "err: turn on remote access before pairing a device");

  // Every interface needs the confirmation once, not again while it holds.
  EXPECT_EQ(call("SetRemoteAccess", R"({"enabled":false,"bind":"all"})"),
            "err: binding every interface needs confirmAll: true");
  EXPECT_NE(call("SetRemoteAccess", R"({"enabled":false,"bind":"all","confirmAll":true})").find(R"("bind":"all")"),
            std::string::npos);
  EXPECT_NE(call("SetRemoteAccess", R"({"enabled":false,"bind":"0.0.0.0"})").find(R"("bind":"0.0.0.0")"),
            std::string::npos);

  // A bind that matches nothing is a status with its error, not a failure.
  auto failed = json::parse(call("SetRemoteAccess", R"({"enabled":true,"bind":"tailnet"})")).value();
  EXPECT_EQ(json::write(*failed.find("listening")), "false");
  EXPECT_EQ(json::write(*failed.find("error")), R"("no network interface matches the bind mode")");
  EXPECT_EQ(log.lines_with("remote: listener failed to start").size(), 1u);

  // Loaded again, the settings are as last saved.
  (void)rt::block_on(runtime, access->stop());
  access = make();
  EXPECT_EQ(load_settings(dir.path()), (Settings{true, "tailnet", port}));
  EXPECT_NE(call("RemoteStatus").find(R"("enabled":true,"bind":"tailnet","port":)" + std::to_string(port) +
                                      R"(,"listening":false)"),
            std::string::npos);
}

}  // namespace
}  // namespace tessarin::engine::remote_access
