// Saves cut by kill -9 through the real engine program: three editors save
// large files as fast as they are answered until the engine is killed.
// What the kills leave (the saved files always whole, a few hidden
// temporaries beside them) is never shown by the checkout's diff, and the
// next engine run removes the temporaries that are old enough as soon as
// the checkout is used (by a file request, or the diff service following
// a chat's checkout), keeping one a save could still be writing.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/eventually.hpp"
#include "support/git_repo.hpp"

namespace tessarin::engine::files {
namespace {

using namespace std::chrono_literals;

using apps::testing::json_quoted;
using apps::testing::reply_string;

std::vector<std::filesystem::path> temporaries_below(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename() == ".git") continue;
    const auto name = e.path().filename().string();
    if (name.starts_with(".tessarin-save-") && name.ends_with(".tmp")) found.push_back(e.path());
  }
  return found;
}

// A save's whole text: one repeated line naming its editor and save.
std::string save_text(int editor, int n) {
  const auto line = fmt::format("editor {} save {} {}\n", editor, n, std::string(40, 'x'));
  std::string text;
  while (text.size() + line.size() <= 1000 * 1000) text += line;
  return text;
}

bool is_whole(const std::string& on_disk, int editor) {
  if (on_disk == fmt::format("first {}\n", editor)) return true;
  const auto line_end = on_disk.find('\n');
  if (line_end == std::string::npos) return false;
  int n = -1;
  if (std::sscanf(on_disk.c_str(), "editor %*d save %d", &n) != 1) return false;
  return on_disk == save_text(editor, n);
}

void age_by_ten_minutes(const std::filesystem::path& path) {
  const auto when =
      std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() - 10min).time_since_epoch())
          .count();
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(CutSaves, KilledSavesLeaveTemporariesThatTheDiffHidesAndTheNextRunRemoves) {
  apps::testing::EngineHome home;
  test::GitRepo repo;
  constexpr int editors = 3;
  for (int e = 0; e < editors; ++e) test::write_file(repo.root() / fmt::format("docs/file{}.txt", e), fmt::format("first {}\n", e));
  repo.commit("README", "readme\n");
  const auto root = std::filesystem::canonical(repo.root());
  std::mt19937 random(7);

  std::vector<std::filesystem::path> left;
  for (int run = 0; run < 30 && (left.empty() || run < 3); ++run) {
    apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
    auto c = apps::testing::connect_when_ready(engine, home);
    ASSERT_TRUE(c) << engine.out() << engine.err();
    if (run == 0) {
      const auto device = apps::testing::slurp(home.data / "device-id");
      ASSERT_EQ(c->call(1, "Mutate",
                        R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":)" +
                            json_quoted(root.string()) + "}"),
                R"({"ok":true})");
    }
    const auto checkout = reply_string(c->call(2, "ListWorkspaceDirectory", R"({"spaceId":"s1"})"), "checkoutId");
    ASSERT_FALSE(checkout.empty());

    std::vector<std::shared_ptr<test::RpcClient>> clients;
    for (int e = 0; e < editors; ++e) {
      clients.emplace_back(apps::testing::connect_when_ready(engine, home));
      ASSERT_TRUE(clients.back());
      clients.back()->on_failure = [](const std::string&) {};  // the kill cuts every call
    }
    std::atomic<int> written = 0;
    std::vector<std::thread> threads;
    for (int e = 0; e < editors; ++e) {
      threads.emplace_back([&, e, client = clients[e]] {
        const auto path = fmt::format("docs/file{}.txt", e);
        std::uint64_t id = 1;
        auto hash = reply_string(client->call(id++, "ReadWorkspaceFile", R"({"spaceId":"s1","path":")" + path + R"("})"),
                                "contentHash");
        for (int n = run * 1000; !hash.empty(); ++n) {
          std::string reply;
          try {
            reply = client->call(id++, "WriteWorkspaceFile",
                                 R"({"spaceId":"s1","path":")" + path + R"(","text":)" + json_quoted(save_text(e, n)) +
                                     R"(,"encoding":"utf8","lineEnding":"lf","expectedCheckoutId":")" + checkout +
                                     R"(","expectedContentHash":")" + hash + R"("})");
          } catch (const std::exception&) {
            break;  // killed while the save was being sent
          }
          auto outcome = json::parse(reply);
          const auto* file = outcome && outcome->is_object() ? outcome->find("file") : nullptr;
          hash = file && file->is_object() && file->find("contentHash") && file->find("contentHash")->is_string()
                     ? std::string(file->find("contentHash")->as_string())
                     : "";
          if (!hash.empty()) ++written;
        }
      });
    }
    EXPECT_TRUE(test::eventually([&] { return written.load() >= editors; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(20, 300)(random)));
    ::kill(engine.pid(), SIGKILL);
    engine.wait();
    for (auto& t : threads) t.join();
    left = temporaries_below(root);
    for (int e = 0; e < editors; ++e)
      EXPECT_TRUE(is_whole(test::read_file(root / fmt::format("docs/file{}.txt", e)), e)) << "run " << run;
  }
  ASSERT_FALSE(left.empty()) << "no kill cut a save";
  std::printf("%zu temporaries left by the kills\n", left.size());

  // What the kills left is as old as a few minutes once the engine comes
  // back; one more was begun a moment ago, as by a save still running.
  for (const auto& temp : left) age_by_ten_minutes(temp);
  const auto young = root / "docs/.tessarin-save-00000000-0000-4000-8000-000000000000.tmp";
  test::write_file(young, "a save under way\n");

  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto c = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(c) << engine.out() << engine.err();
  auto shows_temporaries = [&](std::uint64_t id) {
    auto diff = c->call(id, "GetCheckoutDiff", R"({"cwd":)" + json_quoted(root.string()) + "}");
    EXPECT_NE(diff.find(R"("checksum")"), std::string::npos) << diff.substr(0, 300);
    return diff.find("tessarin-save") != std::string::npos;
  };
  EXPECT_FALSE(shows_temporaries(1)) << "the diff shows a cut save's temporary";

  auto listing = c->call(2, "ListWorkspaceDirectory", R"({"spaceId":"s1","directory":"docs"})");
  EXPECT_EQ(listing.find("tessarin-save"), std::string::npos) << listing;
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& temp : left)
      if (std::filesystem::exists(temp)) return false;
    return true;
  })) << left.size() << " temporaries stayed";
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_FALSE(shows_temporaries(3));
  const auto status = test::git_ok(root, {"status", "--porcelain", "--untracked-files=all"});
  EXPECT_EQ(status.find("tessarin-save"), status.rfind("tessarin-save")) << status;  // the young one only

  // A chat's checkout is used as soon as the diff service follows it, with
  // no file request.
  test::GitRepo chat_repo("chat");
  chat_repo.commit("a.txt", "a\n");
  const auto chat_temp = chat_repo.root() / "src/.tessarin-save-00000000-0000-4000-8000-000000000001.tmp";
  test::write_file(chat_temp, "cut\n");
  age_by_ten_minutes(chat_temp);
  const auto device = apps::testing::slurp(home.data / "device-id");
  ASSERT_EQ(c->call(4, "Mutate",
                    R"({"op":"createChat","chatId":"chat-1","deviceId":")" + device + R"(","cwd":)" +
                        json_quoted(std::filesystem::canonical(chat_repo.root()).string()) +
                        R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(chat_temp); }));

  c->send(5, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(30s));
}

// The sweep through the real engine program takes only what saves left:
// files that merely look like their temporaries stay, whether git tracks
// them (under a save's very form of name too), the user named them so, or
// they lie in a nested repository.
TEST(CutSaves, TheSweepKeepsTrackedAndNestedLookAlikes) {
  apps::testing::EngineHome home;
  test::GitRepo repo;
  const auto root = std::filesystem::canonical(repo.root());
  const std::string save_form = ".tessarin-save-0b9c2a4e-7f1d-4c3b-9a8e-1f2d3c4b5a69.tmp";
  const auto committed = root / ".tessarin-save-keep.tmp";
  const auto committed_save_form = root / "docs" / save_form;
  test::write_file(committed, "committed\n");
  test::write_file(committed_save_form, "committed under a save's form of name\n");
  repo.commit("README", "readme\n");
  const auto notes = root / ".tessarin-save-notes.tmp";
  test::write_file(notes, "the user's notes\n");
  test::git_ok(root, {"init", "-q", (root / "vendor/lib").string()});
  const auto nested = root / "vendor/lib" / save_form;
  test::write_file(nested, "the nested repository's\n");
  const auto cut = root / "src/.tessarin-save-00000000-0000-4000-8000-000000000001.tmp";
  const auto cut_top = root / ".tessarin-save-00000000-0000-4000-8000-000000000002.tmp";
  test::write_file(cut, "a cut save\n");
  test::write_file(cut_top, "another\n");
  for (const auto& path : {committed, committed_save_form, notes, nested, cut, cut_top}) age_by_ten_minutes(path);

  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto c = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(c) << engine.out() << engine.err();
  const auto device = apps::testing::slurp(home.data / "device-id");
  ASSERT_EQ(c->call(1, "Mutate",
                    R"({"op":"createSpace","spaceId":"s1","deviceId":")" + device + R"(","path":)" +
                        json_quoted(root.string()) + "}"),
            R"({"ok":true})");
  EXPECT_FALSE(reply_string(c->call(2, "ListWorkspaceDirectory", R"({"spaceId":"s1"})"), "checkoutId").empty());
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(cut) && !std::filesystem::exists(cut_top); }))
      << engine.err();
  for (const auto& kept : {committed, committed_save_form, notes, nested})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  EXPECT_EQ(test::git_ok(root, {"status", "--porcelain", "--", ".tessarin-save-keep.tmp", "docs"}), "");

  c->send(3, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(30s));
}

}  // namespace
}  // namespace tessarin::engine::files
