// A checkout whose files are removed and written back while its diff is
// captured (a build, a formatter, an agent): git's failures that say a file
// moved under it are told from every other failure, and a capture under
// such a loop always answers, with real git.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "diffs_support.hpp"
#include "engine/diffs/capture.hpp"
#include "engine/diffs/tree_moved.hpp"
#include "support/eventually.hpp"
#include "support/rewrite_loop.hpp"

namespace tessarin::engine::diffs::testing {
namespace {

using namespace std::chrono_literals;

constexpr int exited_128 = 128 << 8;

TEST(TreeMovedUnderGit, OnlyALostWorkTreeFileIsTheTreeMoving) {
  TempDir dir;
  write_file(dir / "here.txt", "still here\n");
  write_file(dir / "file.txt", "a file, no folder\n");
  const auto before_it = now_timestamp() - std::chrono::hours(1);  // here.txt changed during the run
  const auto after_it = now_timestamp() + std::chrono::hours(1);   // here.txt is older than the run
  auto listed = [](std::string path, std::string status, std::optional<std::string> old_path = std::nullopt) {
    return DiffFile{std::move(path), std::move(old_path), std::move(status), 1, 0, false};
  };
  const std::vector<DiffFile> nothing;
  const std::vector<DiffFile> here_modified{listed("here.txt", "modified")};
  const std::vector<DiffFile> gone_modified{listed("gone.txt", "modified")};
  const std::vector<DiffFile> gone_deleted{listed("gone.txt", "deleted")};
  const std::vector<DiffFile> here_deleted{listed("here.txt", "deleted")};
  const std::vector<DiffFile> renamed_from_gone{listed("file.txt", "renamed", "gone.txt")};
  const std::vector<DiffFile> renamed_from_here{listed("file.txt", "renamed", "here.txt")};
  constexpr std::string_view unreadable = "fatal: unable to read files to diff\n";
  struct Case {
    const char* what;
    int raw_status;
    std::string err;
    Timestamp started;
    const std::vector<DiffFile>& listed;
    bool moved;
  };
  const Case cases[] = {
      {"stat of a path now gone", exited_128, "fatal: stat 'gone.txt': No such file or directory\n", after_it,
       nothing, true},
      {"stat below a folder now gone", exited_128, "fatal: stat 'd/gone.txt': No such file or directory\n", after_it,
       nothing, true},
      {"stat below what is now a file", exited_128, "fatal: stat 'file.txt/x': Not a directory\n", after_it, nothing,
       true},
      {"stat of a path written again since", exited_128, "fatal: stat 'here.txt': No such file or directory\n",
       before_it, nothing, true},
      {"stat of a path unchanged since", exited_128, "fatal: stat 'here.txt': No such file or directory\n", after_it,
       nothing, false},
      {"open and hash of a path gone", exited_128,
       "error: open(\"gone.txt\"): No such file or directory\nfatal: cannot hash gone.txt\n", after_it, nothing, true},
      {"open refused for a path unchanged", exited_128,
       "error: open(\"here.txt\"): Permission denied\nfatal: cannot hash here.txt\n", after_it, nothing, false},
      {"short read of a path rewritten", exited_128,
       "error: short read while indexing here.txt\nerror: here.txt: failed to insert into database\n"
       "fatal: cannot hash here.txt\n",
       before_it, nothing, true},
      {"in the user's language", exited_128, "fatal : stat 'gone.txt': Aucun fichier ou dossier de ce type\n",
       after_it, nothing, true},
      // Git's read of the files to diff names none: a lasting cause (a
      // textconv that fails, a file it may not open) unless a file the
      // listing found has moved since.
      {"read of the files to diff, nothing listed", exited_128, std::string(unreadable), after_it, nothing, false},
      {"read of the files to diff, the listed files unchanged", exited_128, std::string(unreadable), after_it,
       here_modified, false},
      {"read of the files to diff, a listed file gone", exited_128, std::string(unreadable), after_it, gone_modified,
       true},
      {"read of the files to diff, a listed file written since", exited_128, std::string(unreadable), before_it,
       here_modified, true},
      {"read of the files to diff, a deleted file still gone", exited_128, std::string(unreadable), after_it,
       gone_deleted, false},
      {"read of the files to diff, a deleted file written back since", exited_128, std::string(unreadable),
       before_it, here_deleted, true},
      {"read of the files to diff, a deleted file kept on disk unchanged", exited_128, std::string(unreadable),
       after_it, here_deleted, false},
      {"read of the files to diff, a rename's old path still gone", exited_128, std::string(unreadable), after_it,
       renamed_from_gone, false},
      {"read of the files to diff, a rename's old path written back since", exited_128, std::string(unreadable),
       before_it, renamed_from_here, true},
      {"a mapped file cut short", SIGBUS, "", before_it, here_modified, true},
      {"a mapped file lost", SIGBUS, "", after_it, gone_modified, true},
      {"SIGBUS, the listed files unchanged", SIGBUS, "", after_it, here_modified, false},
      // A file rewritten with the content it had is listed as nothing, yet
      // git reads it again to see so.
      {"SIGBUS, nothing listed, a file of the tree written since", SIGBUS, "", before_it, nothing, true},
      {"SIGBUS, nothing listed, the tree unchanged", SIGBUS, "", after_it, nothing, false},
      {"read of the files to diff, nothing listed, a file of the tree written since", exited_128,
       std::string(unreadable), before_it, nothing, true},
      {"killed otherwise", SIGKILL, "", before_it, gone_modified, false},
      {"a damaged object", exited_128,
       "error: inflate: data stream error (invalid code lengths set)\n"
       "fatal: unable to read 1179824569dcb14413904cb2b5cb036a9551024d\n",
       before_it, gone_modified, false},
      {"a bad revision", exited_128, "fatal: bad revision 'gone.txt'\n", after_it, nothing, false},
      {"a path named by another message", exited_128,
       "fatal: ambiguous argument 'gone.txt': unknown revision or path not in the working tree.\n", after_it,
       nothing, false},
      {"the form inside another message", exited_128, "warning: could not stat 'gone.txt': x\n", after_it, nothing,
       false},
      {"nothing said", exited_128, "", after_it, gone_modified, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tree_moved_under_git(dir.path(), c.raw_status, c.err, c.started, c.listed), c.moved) << c.what;
}

// Three hundred changed files and four large ones, removed and written
// back (the large ones cut and rewritten) as fast as a thread can: plain
// `git diff HEAD` fails most of the time in such a tree; every capture
// answers, and once the loop has stopped the capture is whole again.
TEST_F(DiffTest, ACaptureUnderALoopThatRewritesTheFilesAlwaysAnswers) {
  GitRepo repo;
  auto files = test::changed_files(repo, 300, 4);
  const auto all = files.size();
  int failed = 0;
  std::string first_failure;
  int partial = 0;
  {
    test::RewriteLoop loop(std::move(files));
    ASSERT_TRUE(test::eventually([&] { return loop.rounds() > 0; }));
    for (int n = 0; n < 20; ++n) {
      auto diff = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
      if (!diff) {
        if (failed++ == 0) first_failure = diff.error().message();
        continue;
      }
      if (diff->truncated) ++partial;
      EXPECT_EQ(diff->checksum.size(), 64u);
    }
  }
  EXPECT_EQ(failed, 0) << "the first failure: " << first_failure;
  std::printf("20 captures under the loop: %d failed, %d answered in part\n", failed, partial);

  auto settled = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_FALSE(settled->truncated);
  EXPECT_EQ(settled->files.size(), all);
  EXPECT_EQ(settled->additions, all);
}

}  // namespace
}  // namespace tessarin::engine::diffs::testing
