// A checkout whose files are removed and written back while its diff is
// captured (a build, a formatter, an agent): git's failures that say a file
// moved under it are told from every other failure, and a capture under
// such a loop always answers, with real git.
#include <signal.h>

#include <chrono>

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
  struct Case {
    const char* what;
    int raw_status;
    std::string err;
    Timestamp started;
    bool moved;
  };
  const Case cases[] = {
      {"stat of a path now gone", exited_128, "fatal: stat 'gone.txt': No such file or directory\n", after_it, true},
      {"stat below a folder now gone", exited_128, "fatal: stat 'd/gone.txt': No such file or directory\n", after_it,
       true},
      {"stat below what is now a file", exited_128, "fatal: stat 'file.txt/x': Not a directory\n", after_it, true},
      {"stat of a path written again since", exited_128, "fatal: stat 'here.txt': No such file or directory\n",
       before_it, true},
      {"stat of a path unchanged since", exited_128, "fatal: stat 'here.txt': No such file or directory\n", after_it,
       false},
      {"open and hash of a path gone", exited_128,
       "error: open(\"gone.txt\"): No such file or directory\nfatal: cannot hash gone.txt\n", after_it, true},
      {"open refused for a path unchanged", exited_128,
       "error: open(\"here.txt\"): Permission denied\nfatal: cannot hash here.txt\n", after_it, false},
      {"short read of a path rewritten", exited_128,
       "error: short read while indexing here.txt\nerror: here.txt: failed to insert into database\n"
       "fatal: cannot hash here.txt\n",
       before_it, true},
      {"read of the files to diff", exited_128, "fatal: unable to read files to diff\n", after_it, true},
      {"in the user's language", exited_128, "fatal : stat 'gone.txt': Aucun fichier ou dossier de ce type\n",
       after_it, true},
      {"a mapped file cut short", SIGBUS, "", after_it, true},
      {"killed otherwise", SIGKILL, "", after_it, false},
      {"a bad revision", exited_128, "fatal: bad revision 'gone.txt'\n", after_it, false},
      {"a path named by another message", exited_128,
       "fatal: ambiguous argument 'gone.txt': unknown revision or path not in the working tree.\n", after_it, false},
      {"the form inside another message", exited_128, "warning: could not stat 'gone.txt': x\n", after_it, false},
      {"nothing said", exited_128, "", after_it, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tree_moved_under_git(dir.path(), c.raw_status, c.err, c.started), c.moved) << c.what;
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
