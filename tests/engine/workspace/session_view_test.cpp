/*
 * Checks how one session list is joined from the registry's sessions and this device's live ones.
 * The first test calls build_session_view on plain vectors. The second runs watch_sessions over a
 * host in a temporary folder, changes each source in turn and reads the outcome from one receiver,
 * with run_ready after each change so that the tasks get to pass it on.
 */
#include "engine/workspace/session_view.hpp"
#include "support.hpp"

namespace tessarin::engine::workspace::testing {
namespace {

registry::Session session(std::string chat, std::string device, registry::ChatActivity status) {
  registry::Session s;
  s.chat_id = std::move(chat);
  s.device_id = std::move(device);
  s.status = status;
  return s;
}

using registry::ChatActivity;

TEST(SessionView, TheLiveTableWinsForThisDeviceAndOtherDevicesComeFromTheRegistry) {
  const std::vector<registry::Session> from_registry = {
      session("b", "dev-b", ChatActivity::Working), session("shared", "dev-a", ChatActivity::Idle),
      session("stale-here", "dev-a", ChatActivity::Working), session("a", "dev-b", ChatActivity::Idle)};
  const std::vector<registry::Session> live = {session("shared", "dev-a", ChatActivity::AwaitingInput),
                                               session("ab", "dev-a", ChatActivity::Working)};
  // Of the dev-a rows, shared comes from the live table with AwaitingInput, and stale-here drops
  // out because no live entry backs it. The dev-b rows pass through, and the result is ordered by
  // chat id.
  auto view = build_session_view("dev-a", from_registry, live);
  std::vector<std::string> ids;
  for (auto& s : view) ids.push_back(s.chat_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b", "shared"}));
  EXPECT_EQ(view[3].status, ChatActivity::AwaitingInput);
  EXPECT_TRUE(build_session_view("dev-a", {}, {}).empty());
}

struct SessionViewWatchTest : engine::testing::SimulatedRuntime {
  TempDir dir;
  std::shared_ptr<WorkspaceHost> host = load_host(dir.path(), host_options(&clock, ex));
  rt::WatchSender<SessionList> live{empty_list<registry::Session>()};
};

TEST_F(SessionViewWatchTest, TheViewFollowsBothSourcesAndEndsWhenItsWatcherIsGone) {
  auto view = watch_sessions(*host, live.subscribe());
  runtime.run_ready();
  EXPECT_TRUE(view.receiver.get()->empty());

  put_session(*host, session("other", "dev-b", ChatActivity::Working));
  runtime.run_ready();  // the worker refreshes the registry's sessions
  runtime.run_ready();
  ASSERT_TRUE(view.receiver.has_changed());
  EXPECT_EQ(view.receiver.get()->size(), 1u);

  live.send(std::make_shared<const std::vector<registry::Session>>(
      std::vector{session("mine", "dev-a", ChatActivity::Idle)}));
  runtime.run_ready();
  EXPECT_EQ(view.receiver.get()->size(), 2u);

  // Without interest the task ends at the next change.
  auto receiver = view.receiver;
  // Replacing the watch drops the interest it held, while the copied receiver stays behind to
  // observe the end: the empty list sent next is not published, the channel just closes.
  view = SessionViewWatch{host->watch_registry_sessions(), nullptr};
  live.send(empty_list<registry::Session>());
  runtime.run_ready();
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_TRUE(receiver.is_closed());
}

}  // namespace
}  // namespace tessarin::engine::workspace::testing
