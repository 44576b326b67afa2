/*
 * Exercises the engine's temporary entries, which live in "tmp" under the data folder and carry
 * the pid of their maker in their names. That pid ties the functions together: creation writes it,
 * engine_temp_owner reads it back, and the sweeps use it to remove what an ended process left
 * while sparing the entries of live ones. The tests also hold the root and the named places inside
 * it to private permissions. Each test points an environment at a fresh TempFolder, so the real
 * data folder is not touched.
 */
#include "base/fs/engine_temp.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files/file_test_support.hpp"
#include "base/fs/read_file.hpp"

namespace tessarin::fs {
namespace {

using test::mode_of;
using test::TempFolder;

// TMPDIR is the parent of the data folder, so an entry wrongly made in the system's temporary
// folder would show up beside "data". The data folder itself is not created here.
env::Environment data_env(const TempFolder& dir) {
  return env::Environment::from({{"TESSARIN_DATA_DIR", (dir / "data").string()}, {"TMPDIR", dir.path().string()}});
}

// A pid that no process has: one of a child that has been reaped.
pid_t ended_pid() {
  pid_t child = ::fork();
  // _exit ends the child without running exit handlers or flushing the stdio buffers it copied
  // from the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(EngineTemp, FoldersAndFilesAreMadeInTheDataFolderAloneAndPrivate) {
  TempFolder dir;
  // A umask of 0 takes no bits away, so the 0700 and 0600 expected below must come from the modes
  // the code itself sets.
  const test::ScopedUmask scoped(0);
  auto env = data_env(dir);
  auto folder = make_engine_temp_dir("pi mcp/é", env);
  ASSERT_TRUE(folder) << folder.error().chain_text();
  EXPECT_EQ(folder->parent_path(), dir / "data" / "tmp");
  EXPECT_EQ(mode_of(dir / "data" / "tmp"), 0700u);
  EXPECT_EQ(mode_of(*folder), 0700u);
  // The space, the slash and the é all come out as hyphens, so a label can't add a level to the
  // path; the maker's pid follows, then another hyphen.
  EXPECT_TRUE(folder->filename().string().starts_with("pi-mcp---" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(engine_temp_owner(folder->filename().string()), ::getpid());

  auto file = write_engine_temp_file("action", ".sh", "echo hi\n", env);
  ASSERT_TRUE(file) << file.error().chain_text();
  EXPECT_EQ(file->parent_path(), dir / "data" / "tmp");
  EXPECT_TRUE(file->filename().string().ends_with(".sh"));
  EXPECT_EQ(mode_of(*file), 0600u);
  EXPECT_EQ(*read_file(*file), "echo hi\n");
  // Nothing went to the system's temporary folder.
  std::size_t in_tmpdir = 0;
  // The comparison adds 1 for each entry other than "data" and 0 for "data" itself.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) in_tmpdir += entry.path() != dir / "data";
  EXPECT_EQ(in_tmpdir, 0u);
}

TEST(EngineTemp, ARootThatIsALinkOrOpenToOthersIsRefused) {
  struct Case {
    const char* name;
    // The lambdas below capture nothing, so they convert to this plain function pointer and get
    // the folder of their case as an argument.
    void (*make)(const TempFolder&);
  };
  const Case cases[] = {
      {"a link to another folder",
       [](const TempFolder& dir) {
         std::filesystem::create_directories(dir / "elsewhere");
         std::filesystem::create_directories(dir / "data");
         std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "data" / "tmp");
       }},
      {"a folder others may enter",
       [](const TempFolder& dir) {
         // The mode is set by chmod afterwards because the umask would cut the one given at
         // creation.
         std::filesystem::create_directories(dir / "data" / "tmp");
         ::chmod((dir / "data" / "tmp").c_str(), 0777);
       }},
      {"a file", [](const TempFolder& dir) {
         std::filesystem::create_directories(dir / "data");
         test::put_file(dir / "data" / "tmp", "", 0600);
       }},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    c.make(dir);
    auto made = make_engine_temp_dir("probe", data_env(dir));
    ASSERT_FALSE(made) << c.name;
    EXPECT_NE(made.error().chain_text().find((dir / "data" / "tmp").string()), std::string::npos) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "x")) << c.name;
  }
  // With neither TESSARIN_DATA_DIR nor HOME set there is no place to derive the root from, and the
  // error names HOME.
  auto none = engine_temp_root(env::Environment::from({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "HOME not set");
}

TEST(EngineTemp, AStartRemovesOnlyWhatAProcessThatIsGoneLeft) {
  TempFolder dir;
  auto env = data_env(dir);
  auto root = engine_temp_root(env);
  ASSERT_TRUE(root);
  const auto dead = std::to_string(ended_pid());
  // The parent is alive but is not this process, so a sweep that spared only its own pid would
  // fail here.
  const auto live = std::to_string(::getppid());
  // This folder gets a file inside, so the sweep has to remove a whole tree and not just an empty
  // folder.
  std::filesystem::create_directories(*root / ("git-config-" + dead + "-3"));
  test::put_file(*root / ("git-config-" + dead + "-3") / "config", "", 0600);
  test::put_file(*root / ("action-" + dead + "-0.sh"), "", 0600);
  std::filesystem::create_directories(*root / ("pi-catalog-" + live + "-1"));
  auto own = make_engine_temp_dir("opencode-probe", env);
  ASSERT_TRUE(own);
  test::put_file(*root / "not-ours", "", 0600);
  // The pid has ended, but "x" is no number, so the name does not count as one made here and the
  // file stays.
  test::put_file(*root / ("odd-" + dead + "-x"), "", 0600);

  // The git-config folder counts once, whatever it holds, and the action file is the second.
  EXPECT_EQ(sweep_engine_temp(env), 2u);
  EXPECT_FALSE(std::filesystem::exists(*root / ("git-config-" + dead + "-3")));
  EXPECT_FALSE(std::filesystem::exists(*root / ("action-" + dead + "-0.sh")));
  EXPECT_TRUE(std::filesystem::exists(*root / ("pi-catalog-" + live + "-1")));
  EXPECT_TRUE(std::filesystem::exists(*own));
  EXPECT_TRUE(std::filesystem::exists(*root / "not-ours"));
  EXPECT_TRUE(std::filesystem::exists(*root / ("odd-" + dead + "-x")));
}

TEST(EngineTemp, TheOwnerIsReadOnlyFromNamesMadeHere) {
  // Names are read from the end: in "a-b-c-77-12" the last number is 12, the one before it is the
  // pid 77, and the rest is the label, hyphens included. An extension after the last number is
  // ignored, as in "action-9-0.fish". That number may be 0 but the pid may not, and an empty
  // label, pid or last number gives no owner.
  const std::pair<const char*, std::optional<pid_t>> names[] = {
      {"git-config-123-4", 123}, {"action-9-0.fish", 9}, {"a-b-c-77-12", 77}, {"x-0-1", std::nullopt},
      {"x-12", std::nullopt},   {"-12-3", std::nullopt}, {"x--3", std::nullopt}, {"x-1-", std::nullopt},
      {"x-1-a", std::nullopt},  {"plain", std::nullopt},
  };
  for (const auto& [name, owner] : names) EXPECT_EQ(engine_temp_owner(name), owner) << name;
}

// A named place of its own: the start's sweep of the folder leaves it whole
// (a git left to finish alone still reads its copy there once the engine
// that made it is gone), and its owner's sweep removes only what a process
// that is gone left in it.
TEST(EngineTemp, APlaceIsLeftToItsOwnerWhoSweepsOnlyWhatAGoneProcessLeft) {
  TempFolder dir;
  auto env = data_env(dir);
  auto place = engine_temp_place("git", env);
  ASSERT_TRUE(place) << place.error().chain_text();
  EXPECT_EQ(*place, dir / "data" / "tmp" / "git");
  EXPECT_EQ(mode_of(*place), 0700u);
  EXPECT_EQ(*engine_temp_place_path("git", env), *place);
  const auto dead = std::to_string(ended_pid());
  std::filesystem::create_directories(*place / ("git-config-" + dead + "-3"));
  // The suffix after the last number does not hide the owner, so this file goes in the place's
  // sweep together with the folder of the same name.
  test::put_file(*place / ("git-config-" + dead + "-3.judged"), "", 0600);
  auto own = make_engine_temp_dir_in(*place, "git-config");
  ASSERT_TRUE(own) << own.error().chain_text();
  EXPECT_EQ(own->parent_path(), *place);
  // "room" carries no pid, so neither sweep may take it.
  test::put_file(*place / "room", "", 0600);

  // "git" has no pid in its name, and the sweep of the root does not look inside it, hence 0
  // although a dead process's entries lie there.
  EXPECT_EQ(sweep_engine_temp(env), 0u);
  EXPECT_TRUE(std::filesystem::exists(*place / ("git-config-" + dead + "-3")));
  EXPECT_EQ(sweep_engine_temp_place(*place), 2u);
  EXPECT_FALSE(std::filesystem::exists(*place / ("git-config-" + dead + "-3")));
  EXPECT_FALSE(std::filesystem::exists(*place / ("git-config-" + dead + "-3.judged")));
  EXPECT_TRUE(std::filesystem::exists(*own));
  EXPECT_TRUE(std::filesystem::exists(*place / "room"));

  // Open to others, it is refused as the folder is.
  ::chmod(place->c_str(), 0755);
  EXPECT_FALSE(engine_temp_place("git", env));
}

}  // namespace
}  // namespace tessarin::fs
