// The projects whose own agent settings the user turned on: a run reads
// them only in such a folder or below it, judged where its folder leads on
// disk, and the choice keeps each folder once, as it lies on disk.
#include "engine/sessions/project_settings.hpp"

#include "engine/sessions/support.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

TEST(ProjectSettings, ReadOnlyInAChosenFolderOrBelowItWhereItLeadsOnDisk) {
  TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  const auto chosen = root / "project";
  for (const auto& folder : {chosen / "sub", root / "project2", root / "other"})
    std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(root / "other", chosen / "to-other");
  std::filesystem::create_directory_symlink(chosen, root / "other" / "to-project");
  const std::vector<std::string> folders{chosen.string()};
  struct Case {
    std::filesystem::path cwd;
    bool reads;
  };
  const Case cases[] = {
      {chosen, true},
      {chosen / "sub", true},
      {chosen / "sub" / "..", true},
      {root / "project2", false},  // shares the name's beginning only
      {root / "other", false},
      {chosen / "to-other", false},  // a link in the project leading out of it
      {root / "other" / "to-project", true},
      {chosen / "gone", false},
      {root, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.string());
    EXPECT_EQ(reads_project_settings(folders, c.cwd), c.reads);
  }
  EXPECT_FALSE(reads_project_settings({}, chosen));
}

TEST(ProjectSettings, TheChoiceKeepsEachFolderOnceAsItLiesOnDisk) {
  TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "a" / "b");
  std::filesystem::create_directories(root / "c");
  auto harnesses = std::make_shared<harness::HarnessRegistry>();
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  auto set = [&](std::string path, bool enabled) {
    auto handle = rt::spawn(runtime.executor(), set_project_settings(*harnesses, {std::move(path), enabled}));
    auto out = rt::block_on(runtime, handle.join());
    if (!out) return "err: " + out.error().message();
    std::string listed;
    for (const auto& folder : *out) listed += folder.substr(root.string().size()) + " ";
    return listed;
  };
  EXPECT_EQ(set((root / "a" / "b" / "..").string(), true), "/a ");
  EXPECT_EQ(set((root / "a/").string(), true), "/a ");
  EXPECT_EQ(set((root / "c").string(), true), "/a /c ");
  EXPECT_EQ(set("a", true), "err: the project folder must be an absolute path");
  EXPECT_EQ(set((root / "none").string(), true), "err: no such folder: " + (root / "none").string());
  EXPECT_EQ(set((root / "a").string(), false), "/c ");
  // A folder gone from disk is still turned off by the name it was kept under.
  std::filesystem::remove(root / "c");
  EXPECT_EQ(set((root / "c").string(), false), "");
  EXPECT_TRUE(harnesses->prefs().project_settings.empty());
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
