// The capture of a checkout's diff against real git: every kind of change
// with its line counts, the synthetic diffs of untracked files, the
// checksum, checkouts that have no commit or are no repository, a
// submodule moved to another commit, and a checkout that holds the
// engine's data folder.
#include <sys/stat.h>

#include <algorithm>

#include "diffs_support.hpp"
#include "engine/diffs/capture.hpp"

namespace tessarin::engine::diffs::testing {
namespace {

const DiffFile* find(const CheckoutDiff& diff, const std::string& path) {
  auto it = std::find_if(diff.files.begin(), diff.files.end(), [&](const DiffFile& f) { return f.path == path; });
  return it == diff.files.end() ? nullptr : &*it;
}

TEST_F(DiffTest, CaptureListsEveryKindOfChangeWithItsCounts) {
  GitRepo repo;
  write_file(repo.root() / "mod.txt", "one\ntwo\nthree\n");
  write_file(repo.root() / "gone.txt", "a\nb\n");
  write_file(repo.root() / "old-name.txt", "same\ncontent\nhere\nfor\nrename\n");
  write_file(repo.root() / "blob.bin", std::string("\0\1\2bin", 6));
  write_file(repo.root() / "run.sh", "echo hi\n");
  repo.commit("seed.txt", "seed\n");

  write_file(repo.root() / "mod.txt", "one\n2\nthree\nfour\n");
  std::filesystem::remove(repo.root() / "gone.txt");
  repo.git({"mv", "old-name.txt", "new-name.txt"});
  write_file(repo.root() / "blob.bin", std::string("\0\3\4bin!", 7));
  ::chmod((repo.root() / "run.sh").c_str(), 0755);
  write_file(repo.root() / "new file.txt", "x\ny\nz\n");
  write_file(repo.root() / "empty.txt", "");

  auto diff = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(diff->branch, "main");
  ASSERT_TRUE(diff->head_sha);
  EXPECT_FALSE(diff->truncated);

  struct Expect {
    std::string path;
    std::string status;
    std::uint32_t add, del;
    bool binary;
  };
  const Expect table[] = {
      {"mod.txt", "modified", 2, 1, false},       {"gone.txt", "deleted", 0, 2, false},
      {"new-name.txt", "renamed", 0, 0, false},   {"blob.bin", "modified", 0, 0, true},
      {"run.sh", "modified", 0, 0, false},        {"new file.txt", "added", 3, 0, false},
      {"empty.txt", "added", 0, 0, false},
  };
  for (const auto& e : table) {
    auto* f = find(*diff, e.path);
    ASSERT_NE(f, nullptr) << e.path;
    EXPECT_EQ(f->status, e.status) << e.path;
    EXPECT_EQ(f->additions, e.add) << e.path;
    EXPECT_EQ(f->deletions, e.del) << e.path;
    EXPECT_EQ(f->binary, e.binary) << e.path;
  }
  EXPECT_EQ(find(*diff, "new-name.txt")->old_path, "old-name.txt");
  // Untracked files come last, in byte order.
  EXPECT_EQ(diff->files[diff->files.size() - 2].path, "empty.txt");
  EXPECT_EQ(diff->files.back().path, "new file.txt");
  EXPECT_NE(diff->patch.find("diff --git \"a/new file.txt\" \"b/new file.txt\"\nnew file mode 100644\n--- /dev/null\n"
                             "+++ \"b/new file.txt\"\n@@ -0,0 +1,3 @@\n+x\n+y\n+z\n"),
            std::string::npos);
  EXPECT_NE(diff->patch.find("+++ b/empty.txt\n@@ -0,0 +1,0 @@\n\n"), std::string::npos);
  EXPECT_NE(diff->patch.find("old mode 100644\nnew mode 100755"), std::string::npos);
  EXPECT_EQ(diff->additions, 5u);
  EXPECT_EQ(diff->deletions, 3u);

  // The same tree gives the same checksum; one byte more changes it.
  auto again = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->checksum, diff->checksum);
  EXPECT_EQ(diff->checksum.size(), 64u);
  write_file(repo.root() / "mod.txt", "one\n2\nthree\nfour!\n");
  auto changed = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->checksum, diff->checksum);
}

// A save's temporary that a cut save left is no change of the user's, as
// the listings hide it: the diff, its checksum, the status and what a
// discard would act on leave it out. A file that only looks like one stays.
TEST_F(DiffTest, CaptureLeavesOutTheTemporariesOfCutSaves) {
  GitRepo repo;
  repo.commit("notes.txt", "one\n");
  write_file(repo.root() / "notes.txt", "one\ntwo\n");
  auto before = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(before) << before.error().message();

  write_file(repo.root() / ".tessarin-save-0b9c2a4e.tmp", "half a save\n");
  write_file(repo.root() / "src/deep/.tessarin-save-1.tmp", std::string(1024 * 1024, 'x'));
  auto diff = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(diff->checksum, before->checksum);
  ASSERT_EQ(diff->files.size(), 1u);
  EXPECT_EQ(diff->files[0].path, "notes.txt");
  EXPECT_EQ(diff->patch.find("tessarin-save"), std::string::npos);
  EXPECT_EQ(diff->status_output.find("tessarin-save"), std::string::npos);
  EXPECT_EQ(diff->status_entries.size(), 1u);

  write_file(repo.root() / ".tessarin-save-2.txt", "a user's file\n");
  auto with_lookalike = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(with_lookalike);
  EXPECT_NE(find(*with_lookalike, ".tessarin-save-2.txt"), nullptr);
}

// A submodule checked out at another commit than the one the checkout
// records: the diff shows the move as git's short form, without reading
// the submodule's own files or configuration.
TEST_F(DiffTest, ASubmoduleWhoseRecordedCommitMovedShowsInTheDiff) {
  GitRepo lib{"lib"};
  const std::string recorded = lib.commit("lib.txt", "one\n");
  GitRepo repo;
  repo.commit("seed.txt", "seed\n");
  repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.root().string(), "lib"});
  repo.git({"commit", "-q", "-m", "add lib"});
  const std::filesystem::path checkout = repo.root() / "lib";
  write_file(checkout / "lib.txt", "one\ntwo\n");
  git_ok(checkout, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-am", "two"});
  const std::string moved = git_ok(checkout, {"rev-parse", "HEAD"});

  auto diff = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(diff) << diff.error().message();
  const DiffFile* f = find(*diff, "lib");
  ASSERT_NE(f, nullptr) << diff->patch;
  EXPECT_EQ(f->status, "modified");
  EXPECT_NE(diff->patch.find("-Subproject commit " + recorded + "\n+Subproject commit " + moved + "\n"),
            std::string::npos)
      << diff->patch;
  EXPECT_EQ(diff->patch.find("lib.txt"), std::string::npos) << diff->patch;
}

TEST_F(DiffTest, CaptureOfARepositoryWithoutCommitsDiffsAgainstTheEmptyTree) {
  GitRepo repo;
  write_file(repo.root() / "a.txt", "hello\n");
  auto diff = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_FALSE(diff->head_sha);
  ASSERT_EQ(diff->files.size(), 1u);
  EXPECT_EQ(diff->files[0].status, "added");
  EXPECT_EQ(diff->files[0].additions, 1u);
}

TEST_F(DiffTest, CaptureOfAFolderOutsideAnyRepositoryFails) {
  TempDir dir;
  auto diff = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), dir.path()));
  ASSERT_FALSE(diff);
  EXPECT_TRUE(diff.error().message().starts_with("git: ")) << diff.error().message();
}

TEST_F(DiffTest, CaptureBoundsUntrackedContent) {
  // A file of exactly the budget is read (its diff does not fit the patch,
  // so it is listed without one); one byte more is listed as binary unread.
  struct Case {
    std::size_t size;
    bool binary;
    std::uint32_t additions;
  };
  for (const auto& c : {Case{untracked_budget, false, 1}, Case{untracked_budget + 1, true, 0}}) {
    GitRepo repo;
    repo.commit("seed.txt", "seed\n");
    write_file(repo.root() / "big.txt", std::string(c.size - 1, 'a') + "\n");
    write_file(repo.root() / "later.txt", "later\n");
    auto diff = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
    ASSERT_TRUE(diff) << diff.error().message();
    EXPECT_TRUE(diff->truncated);
    auto* big = find(*diff, "big.txt");
    ASSERT_NE(big, nullptr) << c.size;
    EXPECT_EQ(big->binary, c.binary) << c.size;
    EXPECT_EQ(big->additions, c.additions) << c.size;
    EXPECT_EQ(diff->patch.find("+aaaa"), std::string::npos);
    // The budget is spent by the first file only when it was read whole.
    EXPECT_EQ(find(*diff, "later.txt") == nullptr, !c.binary) << c.size;
  }
}

// The data folder inside a checkout is left out of the capture, tracked or
// not, its "scratch" folder too; an untracked path whose folder became a
// link into it after git listed it is never read.
TEST_F(DiffTest, CaptureLeavesOutTheDataFolderItHolds) {
  GitRepo repo;
  const auto data = repo.root() / "engine-data";
  write_file(data / "kept.txt", "kept\n");
  repo.commit("seed.txt", "seed\n");
  write_file(data / "kept.txt", "secret change\n");
  write_file(data / "ipc-token", "secret token\n");
  write_file(data / "scratch" / "draft.txt", "secret draft\n");
  write_file(repo.root() / "notes.txt", "mine\n");
  const auto fence = repos::DataFolder::of(data);

  auto diff = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root(),
                                        std::nullopt, &fence));
  ASSERT_TRUE(diff) << diff.error().message();
  ASSERT_EQ(diff->files.size(), 1u);
  EXPECT_EQ(diff->files[0].path, "notes.txt");
  EXPECT_EQ(diff->patch.find("secret"), std::string::npos) << diff->patch;
  EXPECT_EQ(diff->status_output.find("engine-data"), std::string::npos);

  std::filesystem::create_symlink(data, repo.root() / "swapped");
  std::string patch;
  std::vector<DiffFile> files;
  EXPECT_FALSE(add_untracked_files(repo.root(), {"notes.txt", "swapped/ipc-token"}, patch, files, &fence));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "notes.txt");
  EXPECT_EQ(patch.find("secret"), std::string::npos) << patch;
}

TEST_F(DiffTest, AHugePatchEndsWithTheMarkerAfterItsLastWholeLine) {
  GitRepo repo;
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";
  repo.commit("big.txt", big);
  std::string changed;
  for (int i = 0; i < 200000; ++i) changed += "LINE " + std::to_string(i) + "\n";
  write_file(repo.root() / "big.txt", changed);
  auto diff = run(capture_checkout_diff(rt::system_clock(), env::Environment::from_process(), repo.root()));
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_TRUE(diff->truncated);
  EXPECT_TRUE(diff->patch.ends_with("\n# Tessarin diff truncated\n"));
  EXPECT_LE(diff->patch.size(), patch_cap + 27);
}

}  // namespace
}  // namespace tessarin::engine::diffs::testing
