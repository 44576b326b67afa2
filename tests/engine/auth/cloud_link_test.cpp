#include "engine/auth/cloud_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/runtime/task.hpp"

namespace tessarin::engine::auth {
namespace {

TEST(CloudLinkFor, SyncedAlwaysDevelopmentWithAnEdgeTokenLocalNever) {
  auto auth = load_session(AuthConfig::development("http://edge", "/nonexistent"), rt::system_clock());
  struct Case {
    WorkspaceScope scope;
    std::optional<std::string> edge_token;
    bool linked;
  };
  const std::vector<Case> cases = {
      {WorkspaceScope::Synced, std::nullopt, true},      {WorkspaceScope::Synced, "tok", true},
      {WorkspaceScope::Development, "tok", true},        {WorkspaceScope::Development, " \t", false},
      {WorkspaceScope::Development, std::nullopt, false}, {WorkspaceScope::Local, "tok", false},
  };
  for (const auto& c : cases) {
    EngineSettings settings;
    settings.edge_url = "https://edge.example";
    settings.edge_token = c.edge_token;
    auto link = cloud_link_for(c.scope, settings, auth, "device-1");
    EXPECT_EQ(link.has_value(), c.linked) << static_cast<int>(c.scope) << " " << c.edge_token.value_or("<none>");
    if (link) {
      EXPECT_EQ(link->edge_url, "https://edge.example");
      EXPECT_EQ(link->device_id, "device-1");
      EXPECT_EQ(link->auth, auth);
    }
  }
}

TEST(SignInRelay, EveryChangeRequestsACheckUntilTheWatchCloses) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  auto sender = std::make_unique<rt::WatchSender<SignInChange>>(SignInChange{});
  std::atomic<int> checks{0};
  auto task = rt::spawn(runtime.executor(), relay_sign_in_changes(sender->subscribe(), [&] { ++checks; }));
  auto wait_for = [&](int n) {
    for (int i = 0; i < 5000 && checks.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  sender->send(SignInChange{true});
  wait_for(1);
  sender->send(SignInChange{true});  // a refresh
  wait_for(2);
  sender->send(SignInChange{false});
  wait_for(3);
  EXPECT_EQ(checks.load(), 3);
  EXPECT_FALSE(task.is_finished());
  sender.reset();
  EXPECT_TRUE(rt::block_on(runtime, task.join())) << "the relay ends when the watch closes";
  EXPECT_EQ(checks.load(), 3);
}

}  // namespace
}  // namespace tessarin::engine::auth
