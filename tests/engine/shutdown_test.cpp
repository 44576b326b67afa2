// The engine's ordered stop on the simulated clock: each service's stop
// step runs in the reverse of the open order within its own limit, so a
// step that hangs is cut at its limit and the steps after it (here the
// terminals' kill, which opens first and so stops last) still run; a step
// waiting on the blocking pool, which no abort reaches, is cut as well; and
// the whole stop ends within its own limit.
#include "engine/startup/shutdown.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <string>
#include <vector>

#include "base/runtime/blocking.hpp"

#include "support/sim_runtime.hpp"

namespace tessarin::engine {
namespace {

using namespace std::chrono_literals;

struct Shutdown : test::SimulatedRuntime {
  // What each step did: "<name> done at <s>" or "<name> cut at <s>".
  std::vector<std::string> seen;
  rt::Instant began = clock.now();

  std::string at() const {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - began).count());
  }
  // A step that takes `takes` of the clock (an hour: one that hangs).
  graph::ServiceDecl service(std::string_view name, rt::Duration takes,
                             std::chrono::milliseconds limit = graph::default_stop_limit) {
    graph::ServiceDecl decl{.name = name};
    decl.stop_limit = limit;
    decl.stop = [this, name, takes](graph::ServiceScope&) -> rt::Awaitable<void> {
      struct Cut {
        Shutdown* test;
        std::string_view name;
        bool done = false;
        ~Cut() {
          if (!done) test->seen.push_back(std::string(name) + " cut at " + test->at());
        }
      } cut{this, name};
      co_await rt::sleep(clock, takes);
      cut.done = true;
      seen.push_back(std::string(name) + " done at " + at());
    };
    return decl;
  }
  // A step whose work waits on the blocking pool until `release` is set;
  // it touches nothing of the test's once it is cut.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  graph::ServiceDecl blocked(std::string_view name) {
    graph::ServiceDecl decl{.name = name};
    decl.stop = [waited = released](graph::ServiceScope&) -> rt::Awaitable<void> {
      auto wait = [waited] { waited.wait(); };
      (void)co_await rt::run_blocking(std::move(wait));
    };
    return decl;
  }
  // When the last stop ended, in seconds from the start.
  std::string ended;
  std::vector<std::string> stop(std::vector<graph::ServiceDecl> services) {
    auto core = std::make_shared<EngineCore>(graph::OpenFacts{.env = env::Environment::from({}), .clock = clock});
    core->services = std::move(services);
    auto task = start([core, this]() -> rt::Awaitable<void> { co_await shutdown_engine(core, clock); });
    for (int i = 0; i < 200 && !task.is_finished(); ++i) clock.advance(1s);
    EXPECT_TRUE(task.is_finished()) << "the shutdown did not end";
    ended = at();
    return seen;
  }
};

TEST_F(Shutdown, AHangingStepIsCutAtItsOwnLimitAndTheLaterStepsStillRun) {
  // Opened in this order: the terminals first, so they stop last.
  auto seen = stop({service("terminals", 0s), service("sessions", 2s), service("updates", 1h),
                    service("previews", 1h, 2s)});
  const std::vector<std::string> expected = {"previews cut at 2", "updates cut at 12", "sessions done at 14",
                                             "terminals done at 14"};
  EXPECT_EQ(seen, expected);
}

TEST_F(Shutdown, StepsWithinTheirLimitsAreNotCut) {
  auto seen = stop({service("terminals", 0s), service("documents", 9s), service("long", 4s, 30s)});
  const std::vector<std::string> expected = {"long done at 4", "documents done at 13", "terminals done at 13"};
  EXPECT_EQ(seen, expected);
}

TEST_F(Shutdown, TheWholeStopEndsAtItsLimitWhateverTheStepsLimits) {
  auto seen = stop({service("documents", 1h), service("sessions", 1h), service("long", 1h, 30s)});
  const std::vector<std::string> expected = {"long cut at 15", "sessions cut at 15", "documents cut at 15"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(ended, "15");
}

TEST_F(Shutdown, AStepWaitingOnTheBlockingPoolIsCutAndTheLaterStepsStillRun) {
  auto seen = stop({service("terminals", 1s), blocked("documents"), service("updates", 1s)});
  const std::vector<std::string> expected = {"updates done at 1", "terminals done at 12"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(ended, "12");
  release.set_value();
}

}  // namespace
}  // namespace tessarin::engine
