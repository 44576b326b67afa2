// The banner poster against the real notify-send and the notification
// daemon of python3-dbusmock on a private session bus, whose log shows the
// app name, summary and body notify-send sent.
#include "engine/notifications/notify_send.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/notification_daemon.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::notifications {
namespace {

class NotifySendTest : public ::testing::Test {
protected:
  test::TempDir dir;
  std::optional<test::NotificationDaemon> daemon;

  void SetUp() override {
    if (!test::NotificationDaemon::available()) GTEST_SKIP() << "needs libnotify-bin, dbus and python3-dbusmock";
    daemon.emplace(dir.path());
    ASSERT_TRUE(daemon->ready()) << "the notification daemon did not come up";
    // notify-send is started with the process's environment.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", daemon->address().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
};

TEST_F(NotifySendTest, TheDaemonGetsAppNameSummaryAndBodyAsGiven) {
  run_notify_send("-x", "Run finished");
  EXPECT_TRUE(daemon->logged(R"(Notify "Tessarin" 0 "" "-x" "Run finished")")) << daemon->log();
}

TEST_F(NotifySendTest, PostingIsOffWhileTheVariableIsSetEvenEmpty) {
  post_notification(env::Environment::from({{"TESSARIN_DISABLE_NOTIFICATIONS", ""}}), "Quiet", "Not shown");
  post_notification(env::Environment::from({}), "Shown", "Waiting on your input");
  EXPECT_TRUE(daemon->logged(R"("Shown" "Waiting on your input")")) << daemon->log();
  EXPECT_EQ(daemon->log().find("Not shown"), std::string::npos);
}

TEST(NotifySendWithoutDaemon, FailsQuietly) {
  if (!test::NotificationDaemon::available()) GTEST_SKIP() << "needs libnotify-bin";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  run_notify_send("Title", "Body");  // only logs
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(notify_send_args("-x", "b"), (std::vector<std::string>{"--app-name=Tessarin", "--", "-x", "b"}));
}

}  // namespace
}  // namespace tessarin::engine::notifications
