// The engine's files are the user's alone whatever the umask: started under
// umask 000 over a data folder an installer left 0755, the engine narrows
// the folder, and after a chat's turn, remote access turned on and a stop,
// no folder below it grants anything beyond 0700 and no file beyond 0600
// (journals, remote access, the SQLite stores and their side files among
// them); the managed install's folder keeps its own mode.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json/text.hpp"
#include "chat_watch.hpp"
#include "engine_process.hpp"
#include "support/transcript.hpp"

namespace tessarin::apps {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PrivateFilesE2e, UnderAnOpenUmaskEveryFolderAndFileOfTheDataFolderIsTheUsersAlone) {
  testing::RunningEngine e;
  const auto install = e.home.data / "app";
  std::filesystem::create_directories(install / "releases");
  ASSERT_EQ(::chmod(e.home.data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(install.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((install / "releases").c_str(), 0755), 0);

  // The engine inherits the umask it is started with.
  const mode_t user_umask = ::umask(0);
  e.start();
  ::umask(user_umask);
  ASSERT_TRUE(e.client);
  EXPECT_EQ(mode_of(e.home.data), 0700u);

  // A mock agent's turn: the chat's document, its journal, the stores.
  ASSERT_EQ(e.call("Mutate", R"({"op":"createChat","chatId":"c1","deviceId":")" + e.device +
                                 R"(","cwd":"~","config":{"harness":"mock","sandbox":"workspace-write"}})"),
            R"({"ok":true})");
  test::Transcript transcript;
  auto watch = testing::watch_messages(e, transcript, "c1");
  EXPECT_EQ(e.call("QueueMessage", R"({"chatId":"c1","text":"hello"})").substr(0, 1), "{");
  EXPECT_TRUE(testing::watch_until(e, transcript, watch, testing::replies_settled(1))) << transcript.dump();
  // Remote access: its settings, identity and audit folder.
  auto status = e.call("SetRemoteAccess", R"({"enabled":true,"bind":"127.0.0.1","port":)" +
                                               std::to_string(testing::free_loopback_port()) + "}");
  EXPECT_NE(status.find(R"("listening":true)"), std::string::npos) << status;
  // Folders beyond 0700 and files beyond 0600 below the data folder, the
  // install's folder left out; the names seen.
  auto walk = [&](std::set<std::string>& seen) {
    std::vector<std::string> wide;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(e.home.data, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const auto& path = it->path();
      if (path == install) {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code kind;
      if (it->is_symlink(kind)) continue;
      const auto mode = mode_of(path);
      if (mode == 0) continue;  // gone meanwhile (a running engine's temporary file)
      seen.insert(path.filename().string());
      if ((mode & (it->is_directory(kind) ? ~0700u : ~0600u)) != 0)
        wide.push_back(std::filesystem::relative(path, e.home.data).string() + " " + std::to_string(mode));
    }
    return wide;
  };
  // While it runs (SQLite's side files are open then), and once it stopped.
  std::set<std::string> running;
  EXPECT_EQ(walk(running), std::vector<std::string>{});
  e.stop();
  std::set<std::string> seen;
  EXPECT_EQ(walk(seen), std::vector<std::string>{});
  // The walk saw what the issue was about.
  for (std::string_view name : {"journals", "remote", "automation-runs.sqlite3", "docs.sqlite3", "c1.jsonl"})
    EXPECT_TRUE(seen.contains(std::string(name))) << name << " " << ::testing::PrintToString(seen);
  EXPECT_TRUE(running.contains("docs.sqlite3-wal")) << ::testing::PrintToString(running);
  // The managed install keeps its own mode.
  EXPECT_EQ(mode_of(install), 0755u);
  EXPECT_EQ(mode_of(install / "releases"), 0755u);
}

}  // namespace
}  // namespace tessarin::apps
