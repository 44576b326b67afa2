// Automation notices as desktop banners, through the banner poster to the
// real notify-send and the notification daemon of python3-dbusmock: what
// ui-settings.json and the application's foreground reports let through,
// and nothing at all on an engine that shows no banners.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "engine/automations/engine_host_ops.hpp"
#include "engine/notifications/notify_send.hpp"
#include "support/notification_daemon.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::automations {
namespace {

// A single table-driven test sends one automation notice per row and checks whether a banner
// reaches the daemon. A row pairs a settings file and a foreground report with the expected
// outcome. For each row the test builds a new data directory, BannerPoster and EngineHostOps,
// while the daemon and its log are shared by the whole table. The notice text therefore carries
// the row number, and a last pass over the log can tell which rows produced a banner.
struct NoticeCase {
  const char* name;
  std::optional<std::string> settings;  // ui-settings.json; none: no file
  bool foreground;
  bool banners;  // the engine shows banners (the background engine)
  bool shown;
};

TEST(AutomationNoticesTest, TheSettingsAndTheForegroundDecide) {
  NEED_INSTALLED(test::NotificationDaemon::missing_tools());
  test::TempDir dir;
  test::NotificationDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.ready()) << "the notification daemon did not come up";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", daemon.address().c_str(), 1);
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};

  // A key that is missing or has the wrong type counts as its default: enabled, and background
  // only. So the number 0 still shows a banner in the background, and the string "false" still
  // hides one in the foreground.
  const std::vector<NoticeCase> cases = {
      {"no settings, in the background", std::nullopt, false, true, true},
      {"no settings, in the foreground", std::nullopt, true, true, false},
      {"turned off", R"({"notificationsEnabled":false})", false, true, false},
      {"turned off, in the foreground", R"({"notificationsEnabled":false,"notificationsBackgroundOnly":false})", true,
       true, false},
      {"in the foreground too", R"({"notificationsBackgroundOnly":false})", true, true, true},
      {"only in the background", R"({"notificationsEnabled":true,"notificationsBackgroundOnly":true})", true, true,
       false},
      {"keys of other types change nothing", R"({"notificationsEnabled":"no","notificationsBackgroundOnly":0})",
       false, true, true},
      {"other types in the foreground", R"({"notificationsBackgroundOnly":"false"})", true, true, false},
      {"not an object", "[false]", false, true, true},
      {"unreadable", R"({"notificationsEnabled":fal)", false, true, true},
      {"an engine without banners", std::nullopt, false, false, false},
  };
  int n = 0;
  for (const NoticeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting up before use makes the first directory data-1, and the same number goes into the
    // notice text. A directory per row keeps one row's settings from reaching the next.
    const std::filesystem::path data = dir / ("data-" + std::to_string(++n));
    std::filesystem::create_directories(data);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // notice is sent.
    if (c.settings) std::ofstream(data / "ui-settings.json") << *c.settings;
    auto poster = std::make_shared<notifications::BannerPoster>(runtime.executor(), env::Environment::from_process());
    EngineHostLinks links{.device_id = "d1", .workspace = nullptr, .clock = rt::system_clock(), .env = env::Environment::from_process()};
    // Without this link the ops get neither a poster nor a data directory, which is how an engine
    // without banners is set up.
    if (c.banners)
      links.notices = NoticeLinks{.data_dir = data, .foreground = [&c] { return c.foreground; }, .banners = poster};
    const EngineHostOps ops(std::move(links));

    const std::string body = "Run " + std::to_string(n) + ": Done";
    ops.notice("Nightly", body);
    if (c.shown) {
      EXPECT_TRUE(daemon.logged("\"Nightly\" \"" + body + "\"")) << daemon.log();
    } else {
      // Not even started: no notify-send is under way.
      EXPECT_EQ(poster->running(), 0U);
    }
    // Waits at most five seconds (500 times 10 ms) so that a running notify-send can finish before
    // its poster is stopped.
    for (int i = 0; i < 500 && poster->running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rt::block_on(runtime, poster->stop());
  }
  // The banners shown, and only those.
  n = 0;
  // Catches a banner that arrived after its own row was checked. The count restarts at zero to
  // rebuild the same texts, and the colon keeps "Run 1:" from matching "Run 11:".
  for (const NoticeCase& c : cases) {
    const std::string body = "Run " + std::to_string(++n) + ": Done\"";
    EXPECT_EQ(daemon.log().find(body) != std::string::npos, c.shown) << c.name << "\n" << daemon.log();
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace tessarin::engine::automations
