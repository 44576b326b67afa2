// The banner poster against the real notify-send and the notification
// daemon of python3-dbusmock on a private session bus, whose log shows the
// app name, summary and body notify-send sent; and against a notify-send
// that never ends, which the poster's stop must kill and reap.
#include "engine/notifications/notify_send.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "support/notification_daemon.hpp"
#include "support/required_program.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::notifications {
namespace {

using namespace std::chrono_literals;

class NotifySendTest : public ::testing::Test {
protected:
  test::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::optional<test::NotificationDaemon> daemon;

  void SetUp() override {
    NEED_INSTALLED(test::NotificationDaemon::missing_tools());
    daemon.emplace(dir.path());
    ASSERT_TRUE(daemon->ready()) << "the notification daemon did not come up";
    // notify-send is started with the process's environment.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", daemon->address().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
};

TEST_F(NotifySendTest, TheDaemonGetsAppNameSummaryAndBodyAsGiven) {
  rt::block_on(runtime, run_notify_send(env::Environment::from_process(), "-x", "Run finished"));
  EXPECT_TRUE(daemon->logged(R"(Notify "Tessarin" 0 "" "-x" "Run finished")")) << daemon->log();
}

TEST_F(NotifySendTest, PostingIsOffWhileTheVariableIsSetEvenEmpty) {
  BannerPoster quiet(runtime.executor(), env::Environment::from({{"TESSARIN_DISABLE_NOTIFICATIONS", ""}}));
  quiet.post("Quiet", "Not shown");
  EXPECT_EQ(quiet.running(), 0u);
  BannerPoster poster(runtime.executor(), env::Environment::from_process());
  poster.post("Shown", "Waiting on your input");
  EXPECT_TRUE(daemon->logged(R"("Shown" "Waiting on your input")")) << daemon->log();
  EXPECT_EQ(daemon->log().find("Not shown"), std::string::npos);
  rt::block_on(runtime, poster.stop());
  rt::block_on(runtime, quiet.stop());
}

TEST(NotifySendWithoutDaemon, FailsQuietly) {
  NEED_INSTALLED(test::NotificationDaemon::missing_tools());
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  rt::block_on(runtime, run_notify_send(env::Environment::from_process(), "Title", "Body"));  // only logs
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(notify_send_args("-x", "b"), (std::vector<std::string>{"--app-name=Tessarin", "--", "-x", "b"}));
}

// A notify-send that hangs (its daemon never answers) ends with the poster:
// killed and reaped by the stop, so not even a zombie keeps its pid, and a
// banner after the stop starts nothing.
TEST(NotifySendHanging, TheStopKillsAndReapsIt) {
  test::TempDir bin;
  const auto fake = bin / "notify-send";
  std::ofstream(fake) << "#!/bin/sh\necho $$ > \"" << (bin / "pid.tmp").string() << "\"\nmv \""
                      << (bin / "pid.tmp").string() << "\" \"" << (bin / "pid").string() << "\"\nexec sleep 60\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  BannerPoster poster(runtime.executor(), env::Environment::from_process());
  poster.post("Run finished", "Hangs");
  for (int i = 0; i < 1000 && !std::filesystem::exists(bin / "pid"); ++i) std::this_thread::sleep_for(10ms);
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(std::filesystem::exists(bin / "pid")) << "the stand-in notify-send did not start";
  pid_t pid = 0;
  std::ifstream(bin / "pid") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(poster.running(), 1u);
  EXPECT_EQ(::kill(pid, 0), 0) << "it should still be running before the stop";

  rt::block_on(runtime, poster.stop());
  EXPECT_EQ(poster.running(), 0u);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "notify-send was left running or unreaped";
  poster.post("Run finished", "After the stop");
  EXPECT_EQ(poster.running(), 0u);
}

}  // namespace
}  // namespace tessarin::engine::notifications
