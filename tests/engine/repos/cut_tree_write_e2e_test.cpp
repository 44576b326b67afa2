// The engine program killed (SIGKILL) while a git of its own writes a
// user's index and files: a switch between branches that differ in 20,000
// files, a discard of 5,000 changed files. Git goes on to its end, so after
// the restart no index lock stands, every tracked file is whole, and the
// next switch, the next discard and the user's own commit go through.
#include <signal.h>

#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/git_repo.hpp"
#include "support/index_lock.hpp"

namespace tessarin::engine::git {
namespace {

using namespace std::chrono_literals;
using apps::testing::json_quoted;
using test::commit_all;
using test::git_ok;
using test::kill_once_index_locked;

std::string file_name(int n) { return fmt::format("d{:03}/f{:03}.txt", n / 100, n % 100); }
std::string content(int n, std::string_view side) { return fmt::format("{} {}\n", n, side); }

void write_files(const std::filesystem::path& repo, int count, std::string_view side) {
  for (int n = 0; n < count; ++n) {
    if (n % 100 == 0) std::filesystem::create_directories(repo / file_name(n).substr(0, 4));
    std::ofstream(repo / file_name(n)) << content(n, side);
  }
}

// A repository on main whose one commit holds `count` small files.
std::filesystem::path repository(const std::filesystem::path& at, int count) {
  std::filesystem::create_directories(at);
  git_ok(at, {"init", "-q", "-b", "main"});
  write_files(at, count, "main");
  commit_all(at, "many files");
  return at;
}

// Once the git the engine left has ended: no lock, no tracked file missing.
void expect_whole(const std::filesystem::path& repo) {
  EXPECT_TRUE(test::unlocked_within(repo, 120s));
  EXPECT_EQ(git_ok(repo, {"ls-files", "--deleted"}), "");
}

void expect_user_commit_goes_through(const std::filesystem::path& repo) {
  test::write_file(repo / "mine.txt", "mine\n");
  git_ok(repo, {"add", "mine.txt"});
  git_ok(repo, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "mine"});
  EXPECT_EQ(git_ok(repo, {"log", "-1", "--format=%s"}), "mine");
}

TEST(CutTreeWriteEngine, AKilledSwitchFinishesAndTheNextOneGoesThrough) {
  constexpr int files = 20'000;
  apps::testing::EngineHome home;
  const auto repo = repository(home.dir / "big", files);
  git_ok(repo, {"checkout", "-q", "-b", "other"});
  write_files(repo, files, "other");
  commit_all(repo, "every file changed");
  git_ok(repo, {"checkout", "-q", "main"});
  const auto switch_to = [&](std::string_view ref) {
    return R"({"repoPath":)" + json_quoted(repo.string()) + R"(,"refName":")" + std::string(ref) + "\"}";
  };

  {
    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto client = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(client) << engine.out() << engine.err();
    client->send(10, "SwitchRef", switch_to("other"));
    ASSERT_TRUE(kill_once_index_locked(engine, repo)) << "git never took the index lock\n" << engine.err();
  }
  // The switch went on to its end.
  expect_whole(repo);
  EXPECT_EQ(git_ok(repo, {"branch", "--show-current"}), "other");
  EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(test::read_file(repo / file_name(files - 1)), content(files - 1, "other"));

  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto client = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(client) << engine.out() << engine.err();
  EXPECT_EQ(client->call(20, "SwitchRef", switch_to("main"), 300s), R"({"branch":"main"})");
  EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(test::read_file(repo / file_name(files - 1)), content(files - 1, "main"));
  expect_user_commit_goes_through(repo);
  client->send(21, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(60s));
}

TEST(CutTreeWriteEngine, AKilledDiscardLeavesEveryFileWholeAndTheNextOneGoesThrough) {
  constexpr int files = 5'000;
  apps::testing::EngineHome home;
  const auto repo = repository(home.dir / "big", files);
  const auto cwd = std::filesystem::canonical(repo).string();
  write_files(repo, files, "changed");
  // The discard of what the diff shows now, as the window confirms it.
  const auto discard_params = [&](test::RpcClient& client, std::uint64_t id) {
    auto diff = json::parse(client.call(id, "GetCheckoutDiff", R"({"cwd":)" + json_quoted(cwd) + "}", 300s));
    EXPECT_TRUE(diff && diff->find("checksum"));
    if (!diff || !diff->find("checksum")) return std::string("null");
    return R"({"chatId":"chat-1","checkoutId":)" + apps::testing::member(*diff, "checkoutId") +
           R"(,"expectedChecksum":)" + apps::testing::member(*diff, "checksum") + "}";
  };

  {
    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto client = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(client) << engine.out() << engine.err();
    const auto device = apps::testing::slurp(home.data / "device-id");
    ASSERT_EQ(client->call(10, "Mutate",
                           R"({"op":"createChat","chatId":"chat-1","deviceId":")" + device + R"(","cwd":)" +
                               json_quoted(cwd) + R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    client->send(12, "DiscardWorkingTree", discard_params(*client, 11));
    ASSERT_TRUE(kill_once_index_locked(engine, repo)) << "git never took the index lock\n" << engine.err();
  }
  // Each file is restored or still changed, never half written or gone.
  expect_whole(repo);
  for (int n = 0; n < files; ++n) {
    const auto text = test::read_file(repo / file_name(n));
    if (text != content(n, "main")) {
      EXPECT_EQ(text, content(n, "changed")) << file_name(n);
    }
  }

  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto client = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(client) << engine.out() << engine.err();
  const auto reply = client->call(21, "DiscardWorkingTree", discard_params(*client, 20), 300s);
  EXPECT_TRUE(reply.starts_with(R"({"ok":true,"checksum":")")) << reply << engine.err();
  EXPECT_EQ(git_ok(repo, {"status", "--porcelain"}), "");
  expect_user_commit_goes_through(repo);
  client->send(22, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(60s));
}

}  // namespace
}  // namespace tessarin::engine::git
