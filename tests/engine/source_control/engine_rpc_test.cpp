// ListChangeRequestPage through the real engine program over a WebSocket
// client, with the real gh and the fake GitHub: a page fetched, the engine
// restarted, and the same page answered from pull-requests.sqlite3 with no
// request reaching GitHub; bad params; and the file sound after the engine
// is killed while it writes pages.
#include <signal.h>

#include <string>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/fake_github.hpp"
#include "support/required_program.hpp"
#include "support/sqlite_integrity.hpp"

namespace tessarin::engine::source_control {
namespace {

using namespace std::chrono_literals;

struct EngineWithGithub : ::testing::Test {
  test::FakeGithub github{test::pull_request_fixture("o/r", 3)};
  apps::testing::RunningEngine running;

  void SetUp() override {
    NEED_INSTALLED(test::missing_file("/usr/bin/gh", "gh"));
    running.env["GH_CONFIG_DIR"] = github.config_dir().string();
    running.env["GH_NO_UPDATE_NOTIFIER"] = "1";
  }
  std::filesystem::path store_file() const { return running.home.data / "pull-requests.sqlite3"; }
};

std::size_t item_count(const std::string& reply) {
  auto value = json::parse(reply);
  if (!value || !value->is_object() || !value->find("items")) return 0;
  return value->find("items")->as_array().size();
}

TEST_F(EngineWithGithub, ARestartedEngineAnswersACachedPageFromDisk) {
  running.start();
  auto fetched = running.call("ListChangeRequestPage", R"({"repository":"O/R","filter":"all"})");
  ASSERT_EQ(item_count(fetched), 3u) << fetched;
  EXPECT_NE(fetched.find(R"("fetchedAt":")"), std::string::npos);
  EXPECT_NE(fetched.find(R"("nextCursor":null,"totalCount":3)"), std::string::npos) << fetched;
  running.stop();

  const auto requests = github.requests().size();
  running.start();
  auto cached = running.call("ListChangeRequestPage", R"({"repository":"o/r","filter":"all","cached":true})");
  EXPECT_EQ(cached, fetched);
  EXPECT_EQ(github.requests().size(), requests);
  running.stop();
}

TEST_F(EngineWithGithub, BadParamsAndGithubFailuresAnswerTheirErrors) {
  running.start();
  EXPECT_EQ(running.call("ListChangeRequestPage", R"({"repository":"nope"})"),
            R"(err: "bad params: repository must be owner/repo")");
  EXPECT_EQ(running.call("ListChangeRequestPage", R"({"repository":"o/r","after":"a b"})"),
            R"(err: "bad params: invalid page cursor")");
  EXPECT_EQ(running.call("ListChangeRequestPage", R"({"repository":"o/r","state":"Open"})"),
            R"(err: "bad params: unknown variant `Open`, expected one of `open`, `closed`, `all`")");
  github.sign_out();
  EXPECT_EQ(running.call("ListChangeRequestPage", R"({"repository":"o/r"})"),
            R"(err: "capability error: pull_requests.authentication")");
  running.stop();
}

TEST_F(EngineWithGithub, TheCacheFileIsSoundAfterAKillDuringWrites) {
  for (int round = 0; round < 3; ++round) {
    running.start();
    ASSERT_EQ(item_count(running.call("ListChangeRequestPage", R"({"repository":"o/r"})")), 3u);
    // Writes in flight when the engine dies.
    for (const char* filter : {"all", "authored", "reviewing"})
      for (const char* state : {"open", "closed", "all"})
        running.client->send(running.next_id++, "ListChangeRequestPage",
                             std::string(R"({"repository":"o/r","refresh":true,"filter":")") + filter +
                                 R"(","state":")" + state + "\"}");
    std::this_thread::sleep_for(std::chrono::milliseconds(60 * round));
    ::kill(running.engine->pid(), SIGKILL);
    running.engine->wait();
    running.client.reset();
    EXPECT_EQ(test::integrity_check(store_file()), "ok") << "round " << round;
  }
}

// A json text's member at `path` ("a.b"), as JSON text; "absent" when missing.
std::string at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* v = &value;
  for (auto key : path) {
    v = v->find(key);
    if (!v) return "absent";
  }
  return json::write(*v);
}

TEST_F(EngineWithGithub, ALinkedPullRequestMergedWhileAwaySettlesItsChat) {
  running.start();
  const auto cwd = running.home.home.string();
  ASSERT_EQ(running.call("Mutate", R"({"op":"createChat","chatId":"chat-1","deviceId":")" + running.device +
                                       R"(","cwd":")" + cwd + R"(","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  ASSERT_EQ(running.call("Mutate",
                         R"({"op":"linkChatPullRequest","chatId":"chat-1","url":"https://github.com/o/r/pull/1"})"),
            R"({"ok":true})");
  // The watcher reads the pull request and stores its summary on the link.
  const auto prefs = running.next_id++;
  running.client->send(prefs, "WatchSidebarPreferences", "null");
  std::string summary;
  for (int i = 0; i < 40 && summary.find(R"("state":"open")") == std::string::npos; ++i) {
    auto item = running.client->next_item(prefs, 10s);
    if (item.is_null()) break;
    if (const auto* links = item.find("pullRequests"); links && links->is_array() && !links->as_array().empty())
      summary = at(links->as_array()[0], {"summary"});
  }
  ASSERT_NE(summary.find(R"("state":"open")"), std::string::npos) << summary;
  EXPECT_NE(summary.find(R"("headRef":"branch-1")"), std::string::npos) << summary;
  running.stop();

  // Merged while the engine was down: the first pass after the start
  // settles the chat (settle on merge is the default, nothing else is open).
  auto merged = test::pull_request_fixture("o/r", 3);
  merged.replace(merged.find(R"("state":"OPEN")"), 14, R"("state":"MERGED")");
  github.set_fixture(merged);
  running.start();
  const auto chats = running.next_id++;
  running.client->send(chats, "WatchChats", "null");
  std::string archived = "absent";
  for (int i = 0; i < 40 && archived != "true"; ++i) {
    auto item = running.client->next_item(chats, 10s);
    if (item.is_null()) break;
    const json::Value* list = item.is_array() ? &item : item.find("chats");
    if (!list || !list->is_array()) continue;
    for (const auto& chat : list->as_array())
      if (at(chat, {"id"}) == "\"chat-1\"") archived = at(chat, {"archived"});
  }
  EXPECT_EQ(archived, "true");
  running.stop();
}

}  // namespace
}  // namespace tessarin::engine::source_control
