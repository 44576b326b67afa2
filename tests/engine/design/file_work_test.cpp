// Design file work raced against its 6-second deadline on the simulated
// clock: a result in time, a failure's kind kept, slow work cut off while
// it goes on in the background.
#include <future>

#include <gtest/gtest.h>

#include "engine/design/file_work.hpp"
#include "engine/dispatch/method_table.hpp"
#include "support/sim_runtime.hpp"

namespace tessarin::engine::design {
namespace {

using namespace std::chrono_literals;

struct FileWork : test::SimulatedRuntime {};

TEST_F(FileWork, ResultsFailuresAndTheDeadline) {
  auto quick = [] { return DesignResult<int>(7); };
  auto done = start([&, quick]() mutable { return file_work<int>(clock, "design asset read", std::move(quick)); });
  auto got = finish(done);
  // A task's Result joins flat: the work's own failure is the join's.
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);

  auto refused = [] { return DesignResult<int>(invalid("designs/a.png: exports are .png or .pdf files")); };
  auto bad = start([&, refused]() mutable { return file_work<int>(clock, "design export write", std::move(refused)); });
  auto bad_got = finish(bad);
  ASSERT_FALSE(bad_got);
  EXPECT_EQ(dispatch::call_failure(bad_got.error()).text(), "bad params: designs/a.png: exports are .png or .pdf files");

  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> finished;
  auto ended = finished.get_future();
  auto slow = [released, finished = std::make_shared<std::promise<void>>(std::move(finished))] {
    released.wait();
    finished->set_value();
    return DesignResult<int>(1);
  };
  auto late = start([&, slow]() mutable { return file_work<int>(clock, "design canvas write", std::move(slow)); });
  clock.advance(5999ms);
  EXPECT_FALSE(late.is_finished());
  clock.advance(1ms);
  auto late_got = finish(late);
  ASSERT_FALSE(late_got);
  EXPECT_EQ(dispatch::call_failure(late_got.error()).text(), "design canvas write timed out");
  // The work itself still runs to its end.
  release.set_value();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tessarin::engine::design
