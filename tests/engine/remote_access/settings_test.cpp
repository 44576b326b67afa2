// The remote-access settings file, its bytes, defaults and unreadable
// forms, and the device name's sources in order.
#include <gtest/gtest.h>

#include "base/fs/private_file.hpp"
#include "engine/remote_access/remote_access.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::remote_access {
namespace {

TEST(RemoteAccessSettings, SavedBytesAndTheyReadBack) {
  test::TempDir dir;
  Settings s{true, "192.168.1.20", 0};
  ASSERT_TRUE(save_settings(dir.path(), s));
  EXPECT_EQ(test::read_file(settings_path(dir.path())),
            "{\n  \"enabled\": true,\n  \"bind\": \"192.168.1.20\",\n  \"port\": 0\n}");
  EXPECT_EQ(std::filesystem::status(settings_path(dir.path())).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(load_settings(dir.path()), s);
}

TEST(RemoteAccessSettings, DefaultsAndUnreadableFiles) {
  auto& log = test::LogCapture::instance("info");
  // The machine's own addresses decide the default bind; inside the test's
  // namespace there is no tailnet address.
  const Settings defaults{false, "lan", 28655};
  struct Case {
    std::optional<std::string_view> text;  // nullopt: no file
    Settings expected;
    bool warned;
  };
  const Case cases[] = {
      {std::nullopt, defaults, false},
      {R"({"enabled":true})", Settings{true, "lan", 28655}, false},
      {R"({"enabled":true,"bind":"tailnet","port":9,"other":[1]})", Settings{true, "tailnet", 9}, false},
      {R"({"bind":"LAN"})", defaults, true},
      {R"({"port":70000})", defaults, true},
      {R"({"enabled":true} x)", defaults, true},
      {R"({"enabled":true,"enabled":false})", defaults, true},
      {R"({"enabled":"yes"})", defaults, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(no file)"));
    test::TempDir dir;
    if (c.text) ASSERT_TRUE(fs::write_private_file(settings_path(dir.path()), *c.text));
    log.clear();
    EXPECT_EQ(load_settings(dir.path()), c.expected);
    EXPECT_EQ(log.lines_with("remote: ignoring unreadable settings").size(), c.warned ? 1u : 0u);
  }
}

TEST(RemoteAccessSettings, TheDeviceNameTakesTheFirstSourceThatIsNotBlank) {
  auto env = [](std::map<std::string, std::string> vars) { return env::Environment::from(std::move(vars)); };
  EXPECT_EQ(device_name(env({{"TESSARIN_DEVICE_NAME", "  Studio  "}, {"HOSTNAME", "box"}}), "0123456789ab"), "Studio");
  EXPECT_EQ(device_name(env({{"TESSARIN_DEVICE_NAME", "   "}, {"HOSTNAME", "box"}}), "0123456789ab"), "box");
  // Without either variable the system's node name answers; it is never blank.
  EXPECT_FALSE(device_name(env({}), "0123456789ab").empty());
}

}  // namespace
}  // namespace tessarin::engine::remote_access
