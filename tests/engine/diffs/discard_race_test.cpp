// A discard and a save of one of its files racing through the real engine
// program, from two windows' connections: the window confirms the diff it
// shows, and the editor saves one of its files 0 to 20 ms after the
// discard was sent. Whatever wins, a save answered "written" is never
// undone: either it landed first and the discard refuses the changed
// picture, or it waited for the restore and is refused as a conflict. An
// agent's link swapped in during the restore leads the discard nowhere
// outside the checkout, and the discard says what it kept.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "apps/engine_process.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/git_repo.hpp"
#include "support/swapped_link.hpp"

namespace tessarin::engine::diffs::testing {
namespace {

using namespace std::chrono_literals;

using apps::testing::json_quoted;
using apps::testing::reply_string;

TEST(DiscardRace, ASaveAnsweredWrittenIsNeverUndoneByADiscardThatDidNotSeeIt) {
  apps::testing::EngineHome home;
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto window = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(window) << engine.out() << engine.err();
  auto editor = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(editor);
  const auto device = apps::testing::slurp(home.data / "device-id");
  std::uint64_t window_id = 1;
  std::uint64_t editor_id = 1;

  struct Tally {
    int written = 0, discarded = 0, refused = 0;
  };
  for (const int changed : {1, 21, 201}) {
    test::GitRepo repo(fmt::format("repo-{}", changed));
    auto name = [](int i) { return fmt::format("src/f{:03}.txt", i); };
    for (int i = 0; i < changed; ++i) test::write_file(repo.root() / name(i), fmt::format("head {}\n", i));
    repo.commit("README", "readme\n");
    const auto cwd = std::filesystem::canonical(repo.root()).string();
    const auto chat = fmt::format("chat-{}", changed);
    ASSERT_EQ(window->call(window_id++, "Mutate",
                           R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device + R"(","cwd":)" +
                               json_quoted(cwd) + R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    const auto saved_path = name(changed / 2);

    Tally tally;
    for (int round = 0; round < 20; ++round) {
      // The agent's edits, and the picture the window confirms.
      for (int i = 0; i < changed; ++i)
        test::write_file(repo.root() / name(i), fmt::format("agent {} round {}\n", i, round));
      auto diff = window->call(window_id++, "GetCheckoutDiff", R"({"cwd":)" + json_quoted(cwd) + "}");
      const auto checksum = reply_string(diff, "checksum");
      const auto checkout = reply_string(diff, "checkoutId");
      ASSERT_FALSE(checksum.empty()) << diff;
      auto read = editor->call(editor_id++, "ReadWorkspaceFile",
                               R"({"chatId":")" + chat + R"(","path":")" + saved_path + R"("})");
      const auto hash = reply_string(read, "contentHash");
      const auto file_checkout = reply_string(read, "checkoutId");
      ASSERT_FALSE(hash.empty()) << read;

      const auto text = fmt::format("the user's text, round {}\n", round);
      std::string discard_reply, save_reply;
      std::thread discard([&] {
        discard_reply = window->call(window_id++, "DiscardWorkingTree",
                                     R"({"chatId":")" + chat + R"(","checkoutId":")" + checkout +
                                         R"(","expectedChecksum":")" + checksum + R"("})");
      });
      std::thread save([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        save_reply = editor->call(editor_id++, "WriteWorkspaceFile",
                                  R"({"chatId":")" + chat + R"(","path":")" + saved_path + R"(","text":)" +
                                      json_quoted(text) + R"(,"encoding":"utf8","lineEnding":"lf","expectedCheckoutId":")" +
                                      file_checkout + R"(","expectedContentHash":")" + hash + R"("})");
      });
      discard.join();
      save.join();

      const bool written = save_reply.find(R"("status":"written")") != std::string::npos;
      const bool discarded = discard_reply.starts_with(R"({"ok":true)");
      const auto on_disk = test::read_file(repo.root() / saved_path);
      if (written) {
        ++tally.written;
        EXPECT_EQ(on_disk, text) << changed << " files, round " << round << ": the save was answered written and "
                                 << "lost; the discard answered " << discard_reply;
        EXPECT_EQ(discard_reply, R"(err: "working tree changed since the confirmation was opened")")
            << changed << " files, round " << round;
      } else {
        EXPECT_NE(save_reply.find(R"("status":"conflict","reason":"changed")"), std::string::npos)
            << changed << " files, round " << round << ": " << save_reply;
      }
      if (discarded) {
        ++tally.discarded;
        EXPECT_EQ(on_disk, fmt::format("head {}\n", changed / 2)) << changed << " files, round " << round;
      } else {
        ++tally.refused;
      }
      EXPECT_TRUE(written != discarded) << changed << " files, round " << round << ": save " << save_reply
                                        << ", discard " << discard_reply;
    }
    std::printf("%d changed files: %d saves written, %d discards done, %d refused\n", changed, tally.written,
                tally.discarded, tally.refused);
  }

  window->send(window_id++, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(30s));
}

// The agent of a workspace-write chat writes an untracked file; once the
// confirmed discard has begun restoring (at `a.swap`, through the user's
// own filter), it renames a folder above the file aside and puts a link to
// a folder outside every space in its place: one holding `secret.txt`, or
// the empty `emptyd`.
TEST(DiscardRace, ALinkSwappedInDuringTheRestoreRemovesNothingOutsideTheCheckout) {
  struct Case {
    std::string untracked;  // the agent's file
    std::string swapped;    // the folder above it that becomes a link
  };
  const std::vector<Case> cases = {
      {"zz/secret.txt/f", "zz"},
      {"zz/secret.txt/f", "zz/secret.txt"},
      {"yy/emptyd/f", "yy"},
  };
  apps::testing::EngineHome home;
  apps::testing::EngineProcess engine({}, home.env(), home.dir.path());
  auto window = apps::testing::connect_when_ready(engine, home);
  ASSERT_TRUE(window) << engine.out() << engine.err();
  const auto device = apps::testing::slurp(home.data / "device-id");
  std::uint64_t id = 1;

  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    const auto at = c.swapped + " of " + c.untracked;
    test::GitRepo repo;
    repo.commit("a.swap", "base\n");
    const auto root = std::filesystem::canonical(repo.root());
    test::TempDir outside;
    test::write_file(outside / "secret.txt", "the user's secret\n");
    std::filesystem::create_directories(outside / "emptyd");
    test::SwappedLink swap(root / c.swapped, outside.path());
    // The engine's git reads the user's configuration afresh at each run.
    test::write_file(home.home / ".gitconfig", swap.git_config());
    test::write_file(root / ".git/info/attributes", "*.swap filter=swap\n");
    test::write_file(root / "a.swap", "the agent's\n");
    test::write_file(root / c.untracked, "the agent's file\n");

    const auto chat = fmt::format("chat-{}", n);
    ASSERT_EQ(window->call(id++, "Mutate",
                           R"({"op":"createChat","chatId":")" + chat + R"(","deviceId":")" + device + R"(","cwd":)" +
                               json_quoted(root.string()) +
                               R"(,"config":{"harness":"mock","sandbox":"workspace-write"}})"),
              R"({"ok":true})");
    auto diff = window->call(id++, "GetCheckoutDiff", R"({"cwd":)" + json_quoted(root.string()) + "}");
    const auto checksum = reply_string(diff, "checksum");
    ASSERT_FALSE(checksum.empty()) << at << ": " << diff;
    auto discarded = window->call(id++, "DiscardWorkingTree",
                                  R"({"chatId":")" + chat + R"(","checkoutId":")" + reply_string(diff, "checkoutId") +
                                      R"(","expectedChecksum":")" + checksum + R"("})");
    EXPECT_TRUE(swap.swapped()) << at << ": " << discarded;
    EXPECT_EQ(discarded, R"(err: "kept what changed since the confirmation was opened: )" + c.untracked + R"(")")
        << at;
    EXPECT_EQ(test::read_file(outside / "secret.txt"), "the user's secret\n") << at;
    EXPECT_TRUE(std::filesystem::is_directory(outside / "emptyd")) << at;
    EXPECT_TRUE(std::filesystem::is_symlink(root / c.swapped)) << at;
    EXPECT_EQ(test::read_file(swap.aside().string() + c.untracked.substr(c.swapped.size())), "the agent's file\n")
        << at;
    EXPECT_EQ(test::read_file(root / "a.swap"), "base\n") << at;
  }

  window->send(id++, "StopEngine", "null");
  EXPECT_TRUE(engine.wait_for(30s));
}

}  // namespace
}  // namespace tessarin::engine::diffs::testing
