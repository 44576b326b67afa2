// The banner poster against the real notify-send and the notification
// daemon of python3-dbusmock on a private session bus, whose log shows the
// app name, summary and body notify-send sent.
#include "engine/notifications/notify_send.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs/read_file.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::notifications {
namespace {

using namespace std::chrono_literals;
namespace process = harness::process;

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

class NotifySendTest : public ::testing::Test {
protected:
  test::TempDir dir;
  std::optional<process::Child> bus;
  std::optional<process::Child> daemon;
  std::string log_path = (dir / "daemon.log").string();

  void SetUp() override {
    if (!installed("/usr/bin/notify-send") || !installed("/usr/bin/dbus-daemon") ||
        ::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0)
      GTEST_SKIP() << "needs libnotify-bin, dbus and python3-dbusmock";
    process::Command bus_command("/usr/bin/dbus-daemon");
    bus_command.arg("--session").arg("--nofork").arg("--print-address=1");
    bus_command.stdout_mode = process::Stdio::pipe;
    bus_command.kill_on_drop = true;
    auto started = process::spawn(bus_command);
    ASSERT_TRUE(started) << started.error().message();
    bus.emplace(std::move(*started));
    std::string address;
    char c;
    while (::read(bus->stdout_pipe.get(), &c, 1) == 1 && c != '\n') address.push_back(c);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    process::Command mock("/usr/bin/python3");
    mock.arg("-m").arg("dbusmock").arg("--template").arg("notification_daemon").arg("-l").arg(log_path);
    mock.kill_on_drop = true;
    auto mocked = process::spawn(mock);
    ASSERT_TRUE(mocked) << mocked.error().message();
    daemon.emplace(std::move(*mocked));
    // The daemon is up once it answers on the bus.
    for (int i = 0; i < 200; ++i) {
      if (::system("dbus-send --session --print-reply --dest=org.freedesktop.Notifications "
                   "/org/freedesktop/Notifications org.freedesktop.Notifications.GetServerInformation "
                   ">/dev/null 2>&1") == 0)
        return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the notification daemon did not come up";
  }
  void TearDown() override {
    daemon.reset();
    bus.reset();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  std::string daemon_log() { return fs::read_file(log_path).value_or(""); }
  // Waits (10 s at most) for the daemon to log `text`.
  bool logged(std::string_view text) {
    for (int i = 0; i < 200; ++i) {
      if (daemon_log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(NotifySendTest, TheDaemonGetsAppNameSummaryAndBodyAsGiven) {
  run_notify_send("-x", "Run finished");
  EXPECT_TRUE(logged(R"(Notify "Tessarin" 0 "" "-x" "Run finished")")) << daemon_log();
}

TEST_F(NotifySendTest, PostingIsOffWhileTheVariableIsSetEvenEmpty) {
  post_notification(env::Environment::from({{"TESSARIN_DISABLE_NOTIFICATIONS", ""}}), "Quiet", "Not shown");
  post_notification(env::Environment::from({}), "Shown", "Waiting on your input");
  EXPECT_TRUE(logged(R"("Shown" "Waiting on your input")")) << daemon_log();
  EXPECT_EQ(daemon_log().find("Not shown"), std::string::npos);
}

TEST(NotifySendWithoutDaemon, FailsQuietly) {
  if (!installed("/usr/bin/notify-send")) GTEST_SKIP() << "needs libnotify-bin";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  run_notify_send("Title", "Body");  // only logs
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(notify_send_args("-x", "b"), (std::vector<std::string>{"--app-name=Tessarin", "--", "-x", "b"}));
}

}  // namespace
}  // namespace tessarin::engine::notifications
