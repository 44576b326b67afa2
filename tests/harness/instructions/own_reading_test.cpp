// A program that reads its instruction files itself starts where they are
// plain files within the checkout, and the watch armed before they were
// judged tells any change to what was judged, and nothing else.
#include "harness/instructions/own_reading.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "harness/support/temp_dir.hpp"

namespace tessarin::harness::instructions {
namespace {

namespace fsys = std::filesystem;

// Each row makes one change to a freshly laid checkout after it was judged, and names the path the
// watch must then tell, or none.
struct Change {
  const char* name;
  // Below the checkout `repo`, whose chat runs in repo/app.
  std::function<void(const fsys::path& repo)> make;
  std::optional<std::string> changed;  // below the repo; none: nothing judged changed
};

TEST(OwnReading, TheWatchTellsEveryChangeToWhatWasJudgedAndNothingElse) {
  const auto write = [](const fsys::path& file, const std::string& text) {
    fsys::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  const Change changes[] = {
      {"nothing", [](const fsys::path&) {}, std::nullopt},
      {"another file written", [&](const fsys::path& r) { write(r / "app/main.cpp", "int main;"); }, std::nullopt},
      {"a file made in another folder", [&](const fsys::path& r) { write(r / "src/AGENTS.md", "x"); }, std::nullopt},
      {"AGENTS.md written", [&](const fsys::path& r) { write(r / "AGENTS.md", "@/etc/hostname"); }, "AGENTS.md"},
      {"AGENTS.md swapped for a link",
       [](const fsys::path& r) {
         // The link is made under a spare name and renamed over AGENTS.md, so the name is replaced
         // in one step and is at no moment missing.
         fsys::create_symlink("/etc/hostname", r / "app/.swap");
         fsys::rename(r / "app/.swap", r / "app/AGENTS.md");
       },
       "app/AGENTS.md"},
      {"a link made where nothing was", [](const fsys::path& r) { fsys::create_symlink("/etc/hostname", r / "app/GEMINI.md"); },
       "app/GEMINI.md"},
      {"a link's target within swapped",
       [](const fsys::path& r) {
         // app/CLAUDE.md leads to this file, so the watch has to cover a link's target as well as
         // the link. The path told is the target's, not app/CLAUDE.md.
         fsys::remove(r / "docs/shared.md");
         fsys::create_symlink("/etc/hostname", r / "docs/shared.md");
       },
       "docs/shared.md"},
      {"a folder of rules made", [&](const fsys::path& r) { write(r / "app/.cursor/rules/r.mdc", "x"); }, "app/.cursor"},
      {"a rule added", [&](const fsys::path& r) { write(r / ".claude/rules/new.md", "x"); }, ".claude/rules/new.md"},
      {"a folder on the way replaced",
       [](const fsys::path& r) {
         // The judged files live on unchanged under old-app, so looking at the files alone would
         // miss this. The path told is the replaced folder, app, not a file below it.
         fsys::rename(r / "app", r / "old-app");
         fsys::create_directories(r / "app");
       },
       "app"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto repo = dir.path() / "repo";
    // The .git folder marks the checkout's top, which is why files in repo count for a chat that
    // runs in repo/app.
    fsys::create_directories(repo / ".git");
    write(repo / "AGENTS.md", "Be brief.");
    write(repo / "app/AGENTS.md", "Use ninja.");
    write(repo / "docs/shared.md", "Shared.");
    fsys::create_symlink("../docs/shared.md", repo / "app/CLAUDE.md");
    write(repo / ".claude/rules/style.md", "Tabs.");
    // Judging has to come before the change, because the watch it returns tells only what differs
    // from the state judged here.
    auto judged = judge_own_reading("Hermes", repo / "app", dir.path() / "data");
    ASSERT_TRUE(judged) << judged.error().message();
    ASSERT_FALSE(judged->refusal) << *judged->refusal;
    ASSERT_TRUE(judged->watch);
    c.make(repo);
    auto changed = judged->watch->changed();
    // The watch tells full paths, so the row's name is joined to repo first: "app" becomes
    // repo/app.
    EXPECT_EQ(changed, c.changed ? std::optional<fsys::path>(repo / *c.changed) : std::nullopt);
    EXPECT_EQ(judged->watch->changed(), changed) << "a change once told stays told";
  }
}

TEST(OwnReading, AFileLeadingOutIsRefusedByName) {
  testing::TempDir dir;
  const auto repo = dir.path() / "repo";
  fsys::create_directories(repo / ".git");
  fsys::create_directories(dir.path() / "data");
  std::ofstream(dir.path() / "data" / "ipc-token") << "token";
  std::ofstream(repo / "CLAUDE.md") << "Plain.";
  // The link leads to a file in the data folder, which lies beside the checkout and so outside it.
  // CLAUDE.md is plain, so the refusal can only come from AGENTS.md.
  fsys::create_symlink(dir.path() / "data" / "ipc-token", repo / "AGENTS.md");
  auto judged = judge_own_reading("Cursor", repo, dir.path() / "data");
  // A refusal is a successful judgement that carries a text; the error side of the result stays
  // unused here.
  ASSERT_TRUE(judged);
  ASSERT_TRUE(judged->refusal);
  // The text names the program as it was passed in and the link's own path in the checkout, not
  // the file it leads to.
  EXPECT_NE(judged->refusal->find("Cursor reads " + (repo / "AGENTS.md").string() + " itself"), std::string::npos)
      << *judged->refusal;
  // A refused start has no watch, so callers must look at the refusal before using it.
  EXPECT_FALSE(judged->watch);
}

}  // namespace
}  // namespace tessarin::harness::instructions
