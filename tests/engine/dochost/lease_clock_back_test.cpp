// An edit lease over the engine program while its wall clock goes back an
// hour (by libfaketime; the monotonic clock runs on): window A's lease,
// never renewed, still ends once its 60 s have run, and window B then gets
// the message, rather than being refused "locked" for the hour.
#include <chrono>
#include <string>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "support/eventually.hpp"
#include "support/fake_wall_clock.hpp"

namespace tessarin::engine::dochost::testing {
namespace {

using namespace std::chrono_literals;

TEST(LeaseClockSetBack, ALeaseEndsWhenItsTimeHasRunThoughTheWallClockWentBack) {
  NEED_INSTALLED(test::FakeWallClock::missing());
  apps::testing::RunningEngine e;
  test::FakeWallClock clock(e.home.dir.path() / "faketime.rc", 2h);
  clock.add_to(e.env);
  // The first turn runs long enough for the second message to be queued
  // behind it and held there by the lease.
  e.env["TESSARIN_MOCK_DELAY_MS"] = "1500";
  e.start();
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"chat-l","deviceId":")" + e.device +
                                 R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  ASSERT_EQ(e.call("QueueMessage", R"({"chatId":"chat-l","text":"first runs long"})").substr(0, 1), "{");
  const std::string queued = e.call("QueueMessage", R"({"chatId":"chat-l","text":"held by the edit"})");
  auto entry = json::parse(queued);
  ASSERT_TRUE(entry && entry->find("id")) << queued;
  const std::string id(entry->find("id")->as_string());
  auto begin = [&](std::string_view window) {
    return e.call("BeginQueuedMessageEdit", R"({"chatId":"chat-l","id":")" + id + R"(","editorDeviceId":")" +
                                                e.device + R"(","editorInstanceId":")" + std::string(window) + "\"}");
  };
  const auto granted = std::chrono::steady_clock::now();
  const std::string lease = begin("window-a");
  ASSERT_NE(lease.find("leaseId"), std::string::npos) << lease;

  clock.set_offset(1h);
  EXPECT_NE(begin("window-b").find(R"("outcome":"locked")"), std::string::npos);
  std::string last;
  ASSERT_TRUE(test::eventually(
      [&] {
        last = begin("window-b");
        return last.find("leaseId") != std::string::npos;
      },
      120s, 1s))
      << last;
  // Its own 60 s, not the hour the wall clock went back.
  EXPECT_GE(std::chrono::steady_clock::now() - granted, 59s);
  EXPECT_LT(std::chrono::steady_clock::now() - granted, 120s);
}

}  // namespace
}  // namespace tessarin::engine::dochost::testing
