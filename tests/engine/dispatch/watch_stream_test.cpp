#include "engine/dispatch/watch_stream.hpp"

#include "support.hpp"

namespace tessarin::engine::dispatch {
namespace {

struct Watch : engine::testing::SimulatedRuntime {
  std::optional<rt::WatchSender<int>> sender{std::in_place, 1};

  rpc::ReplyStreamPtr stream() {
    return make_watch_stream(sender->subscribe(), [](const int& v) -> Result<json::Value> {
      if (v < 0) return fail("no JSON for a negative value");
      return json::Value(v);
    });
  }
  // "item N", "end", or "waiting" when the stream has nothing yet.
  std::string poll(rpc::ReplyStream& s) {
    auto task = start([&s]() -> rt::Awaitable<rpc::StreamStep> { co_return co_await s.next(); });
    runtime.run_ready();
    if (!task.is_finished()) {
      task.abort();
      runtime.run_ready();
      return "waiting";
    }
    auto step = finish(task);
    if (!*step) return "error";
    return **step ? "item " + json::write(***step) : "end";
  }
};

TEST_F(Watch, TheFirstItemIsTheCurrentValueThenOneItemPerChange) {
  sender->send(5);  // before the stream exists
  auto s = stream();
  EXPECT_EQ(poll(*s), "item 5");
  EXPECT_EQ(poll(*s), "waiting");
  // Changes made while nobody polls collapse into the latest one.
  sender->send(6);
  sender->send(7);
  sender->send(8);
  EXPECT_EQ(poll(*s), "item 8");
  // An unchanged value sent again is still a change.
  sender->send(8);
  EXPECT_EQ(poll(*s), "item 8");
}

TEST_F(Watch, TheStreamEndsNormallyWhenTheWriterGoesAfterItsLastChange) {
  auto s = stream();
  EXPECT_EQ(poll(*s), "item 1");
  sender->send(2);
  sender.reset();
  EXPECT_EQ(poll(*s), "item 2");
  EXPECT_EQ(poll(*s), "end");
  EXPECT_EQ(poll(*s), "end");
}

TEST_F(Watch, AnItemThatCannotBeBuiltEndsTheStreamWithoutAnError) {
  auto s = stream();
  EXPECT_EQ(poll(*s), "item 1");
  sender->send(-1);
  EXPECT_EQ(poll(*s), "end");
  sender->send(3);
  EXPECT_EQ(poll(*s), "end");
}

}  // namespace
}  // namespace tessarin::engine::dispatch
