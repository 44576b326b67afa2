// The engine program with only its registry change-log append failing: a
// trigger in docs.sqlite3 refuses every record of "registry1" as an I/O
// error on that one write would, while the rest of the store works. Every
// Mutate answers with the write's error, never ok: not once the snapshot
// worker's save comes around, and not for a createChat asked again while
// the first is being refused (it writes nothing, since it finds the chat
// the first one wrote, not yet kept). After a kill and a start
// without the fault nothing refused is there; with a sync service, nothing
// refused reached its registry room either. Local and synced engines.
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/engine_process.hpp"
#include "base/json/text.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/store_file.hpp"

namespace tessarin::engine::registry_room {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view refuse_registry_log =
    "CREATE TRIGGER refuse_registry_log BEFORE INSERT ON chat_outbox WHEN NEW.doc_id = 'registry1' "
    "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;";

struct Listed {
  std::set<std::string> ids;
  std::string text;
};

Listed chats_of(apps::testing::EngineProcess& engine, const apps::testing::EngineHome& home) {
  Listed out;
  auto connection = apps::testing::connect_when_ready(engine, home);
  EXPECT_TRUE(connection) << engine.out() << engine.err();
  if (!connection) return out;
  connection->send(1, "WatchChats", "null");
  auto rows = connection->next_item(1);
  out.text = json::write(rows);
  if (rows.is_array())
    for (const auto& row : rows.as_array()) out.ids.insert(std::string(row.find("id")->as_string()));
  return out;
}

std::string create_params(const std::string& chat, const std::string& device) {
  return R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device + R"(","cwd":"~"})";
}

constexpr std::string_view org = "org-1";

struct RefusedChangeLog : ::testing::TestWithParam<bool> {
  std::unique_ptr<test::FakeSync> fake = GetParam() ? std::make_unique<test::FakeSync>() : nullptr;
  apps::testing::EngineHome home;

  std::map<std::string, std::string> env() const {
    auto out = home.env();
    if (fake) {
      out["TESSARIN_EDGE_URL"] = fake->base();
      out["TESSARIN_EDGE_TOKEN"] = "dev-secret-token";
      out["TESSARIN_ORG_ID"] = std::string(org);
    }
    return out;
  }

  // A first run keeps the chat "kept", titled "before", and stops; then the
  // trigger goes into its store, `file`.
  void keep_one_then_refuse(std::filesystem::path& file) {
    {
      apps::testing::EngineProcess engine({}, env(), home.dir.path());
      auto connection = apps::testing::connect_when_ready(engine, home);
      ASSERT_TRUE(connection) << engine.out() << engine.err();
      const auto device = apps::testing::slurp(home.data / "device-id");
      ASSERT_EQ(connection->call(10, "Mutate", create_params("kept", device)), R"({"ok":true})");
      ASSERT_EQ(connection->call(11, "Mutate", R"({"op":"renameChat","chatId":"kept","title":"before"})"),
                R"({"ok":true})");
      connection->send(12, "StopEngine", "null");
      ASSERT_TRUE(engine.wait_for(60s)) << "the engine did not stop";
    }
    file = test::docs_file(home.data);
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(test::run_sql(file, std::string(refuse_registry_log)), "");
  }
};

TEST_P(RefusedChangeLog, NoWriteIsAnsweredOkWhileTheRegistryLogRefusesAndNoneComesBack) {
  std::filesystem::path file;
  ASSERT_NO_FATAL_FAILURE(keep_one_then_refuse(file));

  std::vector<std::string> answered_ok;
  std::set<std::string> refused_chats;
  std::size_t refusals = 0;
  {
    apps::testing::EngineProcess engine({}, env(), home.dir.path());
    auto connection = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(connection) << engine.out() << engine.err();
    auto& c = *connection;
    const auto device = apps::testing::slurp(home.data / "device-id");
    std::uint64_t id = 100;
    // Single calls and bursts, spread over a few snapshot periods so that
    // the snapshot worker's save comes while calls wait.
    for (int round = 0; round < 16; ++round) {
      std::vector<std::pair<std::uint64_t, std::string>> asked;
      const int burst = round % 2 == 0 ? 1 : 6;
      for (int i = 0; i < burst; ++i) {
        const std::string chat = "refused-" + std::to_string(round) + "-" + std::to_string(i);
        // Each one twice, as a window that lost the first answer asks
        // again: the second finds the chat the first wrote, not yet kept.
        for (int again = 0; again < 2; ++again) {
          c.send(id, "Mutate", create_params(chat, device));
          asked.emplace_back(id++, chat);
        }
        refused_chats.insert(chat);
      }
      c.send(id, "Mutate", R"({"op":"renameChat","chatId":"kept","title":"refused-title"})");
      asked.emplace_back(id++, "rename");
      std::size_t answered = 0;
      while (answered < asked.size()) {
        auto frame = c.read(30s);
        ASSERT_TRUE(frame) << "an answer is missing";
        const auto* frame_id = frame->find("id");
        if (!frame_id) continue;
        auto it = std::ranges::find(asked, frame_id->as_uint(), &std::pair<std::uint64_t, std::string>::first);
        if (it == asked.end()) continue;
        ++answered;
        if (frame->find("ok")) {
          answered_ok.push_back(it->second);
        } else {
          ++refusals;
          const auto* err = frame->find("err");
          ASSERT_TRUE(err) << json::write(*frame);
          EXPECT_NE(json::write(*err).find("disk I/O error"), std::string::npos) << json::write(*err);
        }
      }
      std::this_thread::sleep_for(250ms);
    }
    ::kill(engine.pid(), SIGKILL);
    engine.wait();
  }
  EXPECT_TRUE(answered_ok.empty()) << answered_ok.size() << " answered ok, the first: " << answered_ok.front();
  EXPECT_GT(refusals, 0u);

  ASSERT_EQ(test::run_sql(file, "DROP TRIGGER refuse_registry_log;"), "");
  apps::testing::EngineProcess engine({}, env(), home.dir.path());
  auto listed = chats_of(engine, home);
  EXPECT_TRUE(listed.ids.contains("kept")) << listed.text;
  for (const auto& chat : refused_chats) EXPECT_FALSE(listed.ids.contains(chat)) << chat << " came back";
  EXPECT_NE(listed.text.find(R"("title":"before")"), std::string::npos) << listed.text;
  EXPECT_EQ(listed.text.find("refused-title"), std::string::npos) << listed.text;
  if (fake)
    for (const auto& row : fake->registry_rows(std::string(org))) {
      EXPECT_FALSE(refused_chats.contains(row.id)) << row.id << " reached the room";
      if (auto title = row.fields.find("title"); row.id == "kept" && title != row.fields.end())
        EXPECT_EQ(json::write(title->second), R"("before")");
    }
}

// A dozen windows creating chats (each with a title and a branch) as fast
// as they are answered, for long enough that the snapshot worker's save
// comes around several times while calls stand between their write and
// their keep: still no call is answered ok, and none comes back.
TEST_P(RefusedChangeLog, ManyCallersOverSeveralSnapshotPeriodsAreAllRefusedAndNoneComesBack) {
  std::filesystem::path file;
  ASSERT_NO_FATAL_FAILURE(keep_one_then_refuse(file));

  constexpr int callers = 12;
  constexpr auto busy_for = 8s;
  std::mutex mutex;
  std::vector<std::string> answered_ok;
  std::vector<std::string> wrong_answers;
  std::set<std::string> asked;
  std::size_t refusals = 0;
  {
    apps::testing::EngineProcess engine({}, env(), home.dir.path());
    auto first = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(first) << engine.out() << engine.err();
    const auto port = engine.wait_for_port();
    ASSERT_TRUE(port);
    const auto device = apps::testing::slurp(home.data / "device-id");
    const auto until = std::chrono::steady_clock::now() + busy_for;
    std::vector<std::thread> threads;
    for (int caller = 0; caller < callers; ++caller)
      threads.emplace_back([&, caller] {
        std::uint64_t id = 100;
        auto client = test::connect_when_ready(*port, home.data, [&](const std::string& what) {
          std::lock_guard lock(mutex);
          wrong_answers.push_back(what);
        }, id);
        for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
          const std::string chat = "busy-" + std::to_string(caller) + "-" + std::to_string(n);
          const auto params = R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device +
                              R"(","cwd":"~","title":"busy","branch":"feature"})";
          const auto answer = client->call(id++, "Mutate", params, 30s);
          std::lock_guard lock(mutex);
          asked.insert(chat);
          if (answer == R"({"ok":true})") answered_ok.push_back(chat);
          else if (answer.starts_with("err: ") && answer.find("disk I/O error") != std::string::npos) ++refusals;
          else wrong_answers.push_back(answer);
          if (answer == "no answer") return;
        }
      });
    for (auto& thread : threads) thread.join();
    ::kill(engine.pid(), SIGKILL);
    engine.wait();
  }
  EXPECT_TRUE(answered_ok.empty()) << answered_ok.size() << " of " << asked.size()
                                   << " answered ok, the first: " << answered_ok.front();
  EXPECT_TRUE(wrong_answers.empty()) << wrong_answers.front();
  EXPECT_GT(refusals, 0u);

  ASSERT_EQ(test::run_sql(file, "DROP TRIGGER refuse_registry_log;"), "");
  apps::testing::EngineProcess engine({}, env(), home.dir.path());
  auto listed = chats_of(engine, home);
  EXPECT_TRUE(listed.ids.contains("kept")) << listed.text;
  const std::set<std::string> kept_ok(answered_ok.begin(), answered_ok.end());
  std::vector<std::string> back, lost;
  for (const auto& id : listed.ids)
    if (asked.contains(id) && !kept_ok.contains(id)) back.push_back(id);
  for (const auto& id : kept_ok)
    if (!listed.ids.contains(id)) lost.push_back(id);
  EXPECT_TRUE(back.empty()) << back.size() << " refused came back, the first: " << back.front();
  EXPECT_TRUE(lost.empty()) << lost.size() << " answered ok are gone, the first: " << lost.front();
  if (fake)
    for (const auto& row : fake->registry_rows(std::string(org)))
      EXPECT_FALSE(asked.contains(row.id)) << row.id << " reached the room";
}

INSTANTIATE_TEST_SUITE_P(Workspaces, RefusedChangeLog, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Synced" : "Local"; });

}  // namespace
}  // namespace tessarin::engine::registry_room
