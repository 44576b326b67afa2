#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/startup/background_run.hpp"
#include "engine_process.hpp"

namespace tessarin::apps {
namespace {

using namespace std::chrono_literals;
using testing::EngineHome;
using testing::EngineProcess;

// The second engine runs in this process on simulated time, so its minute
// of retries passes at once.
TEST(TwoEngines, TheSecondOnOneDataFolderGivesUpWithTheRunningEnginesPid) {
  EngineHome home;
  EngineProcess first({}, home.env(), home.dir.path());
  ASSERT_TRUE(first.wait_for_port()) << first.err();

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 0});
  rt::SimClock clock{[&] { runtime.run_ready(); }};
  auto env = engine::Environment::from(home.env());
  auto settings = engine::read_engine_settings(env);
  ASSERT_TRUE(settings);
  engine::BackgroundOptions options{
      .env = env, .clock = clock, .lock_attempts = {0, 0ms}, .handle_signals = false};
  auto second = rt::spawn(runtime.executor(), engine::run_background_engine(*settings, options));
  runtime.run_ready();
  clock.advance(59s);
  EXPECT_FALSE(second.is_finished());
  clock.advance(2s);
  ASSERT_TRUE(second.is_finished());
  auto result = rt::block_on(runtime, second.join());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "another tessarin engine is already running on " + home.data.string() +
                                          " (pid " + std::to_string(first.pid()) +
                                          "); stop it or use a different data dir (TESSARIN_DATA_DIR)");
  // The first engine is untouched: its token file still works for it.
  EXPECT_FALSE(first.wait_for(0ms));
}

}  // namespace
}  // namespace tessarin::apps
