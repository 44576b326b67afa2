// Turn snapshots and the requests of the diff service against real git: a
// snapshot never touches the checkout's index, objects, refs or stash; a
// turn diff shows what changed since; the untracked budget; the file-text
// request and the checks on what callers send.
#include <sys/stat.h>

#include "diffs_support.hpp"
#include "engine/diffs/diff_sync.hpp"
#include "engine/diffs/tree_diff.hpp"
#include "engine/diffs/turn_snapshot.hpp"

namespace tessarin::engine::diffs::testing {
namespace {

// Counts regular files at any depth and skips the directories themselves, so a new git object
// raises the count by one even when git makes a new subfolder for it. A folder that does not exist
// makes the iterator throw, which fails the test rather than giving 0.
std::size_t count_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

// Members are destroyed in reverse order, so the fixture lets go of sync before the repository and
// the base folder are removed. Keep sync last when adding members.
struct ServiceTest : DiffTest {
  TempDir base;
  GitRepo repo;
  std::shared_ptr<DiffSync> sync;
  // Each test starts from one commit on which a.txt has two lines. That commit is the old side of
  // the plain diffs below, and the root commit that the commit diff asks for.
  void SetUp() override {
    repo.commit("a.txt", "one\ntwo\n");
    sync = start_without_tasks(base.path());
  }
  // Requests send this resolved spelling, while snapshot_turn gets the raw path of the repository.
  // A turn diff must therefore find its snapshot even where a link makes the two spellings differ.
  std::string root() const { return git::canonical_or_same(repo.root()).string(); }
};

TEST_F(ServiceTest, ATurnSnapshotLeavesTheCheckoutUntouchedAndATurnDiffShowsTheTurn) {
  write_file(repo.root() / "a.txt", "one\ntwo\nthree\n");
  write_file(repo.root() / "untracked.txt", "u\n");
  repo.git({"stash", "list"});
  // The three readings come after the edits, so the checkout is already dirty. The snapshot has to
  // store new content for a.txt and untracked.txt, and if that went into the repository's own
  // object folder the count would rise.
  auto index_before = read_file(repo.root() / ".git/index");
  auto objects_before = count_files(repo.root() / ".git/objects");
  auto refs_before = run_git_sync(repo.root(), {"for-each-ref"}).out;

  run(sync->snapshot_turn("chat-1", repo.root().string()));
  auto baseline = sync->find_turn_snapshot("chat-1");
  ASSERT_TRUE(baseline);
  // 40 hex digits are the length of a SHA-1 object name.
  EXPECT_EQ(baseline->snapshot.tree.size(), 40u);
  // Whole bytes are compared, not entries: a mere refresh of the file times kept in the index
  // would already show here.
  EXPECT_EQ(read_file(repo.root() / ".git/index"), index_before);
  EXPECT_EQ(count_files(repo.root() / ".git/objects"), objects_before);
  EXPECT_EQ(run_git_sync(repo.root(), {"for-each-ref"}).out, refs_before);
  EXPECT_EQ(run_git_sync(repo.root(), {"stash", "list"}).out, "");
  // The index in the private store serves only to build the tree and must be gone once the
  // snapshot is handed out.
  EXPECT_FALSE(std::filesystem::exists(baseline->snapshot.store->index()));

  // What the turn changed, not what changed since the last commit.
  write_file(repo.root() / "a.txt", "one\ntwo\nthree\nfour\n");
  write_file(repo.root() / "b.txt", "made by the turn\n");
  api::GetCheckoutDiffParams params{root(), "turn", std::nullopt, "chat-1", std::nullopt};
  auto diff = run(sync->get_checkout_diff(params));
  ASSERT_TRUE(diff) << diff.error().message();
  // untracked.txt is missing from the list because it was already in the snapshot and has not
  // changed since. For the same reason a.txt counts one added line, "four"; against the last
  // commit it would be two, "three" and "four".
  ASSERT_EQ(diff->files.size(), 2u);
  EXPECT_EQ(diff->files[0].path, "a.txt");
  EXPECT_EQ(diff->files[0].additions, 1u);
  EXPECT_EQ(diff->files[1].path, "b.txt");
  EXPECT_EQ(diff->files[1].status, "added");
  EXPECT_EQ(read_file(repo.root() / ".git/index"), index_before);

  // A second snapshot replaces the first, whose store goes.
  auto first_store = baseline->snapshot.store->folder();
  // The baseline still refers to the first store. Letting go of it here leaves the service as the
  // only holder this test knows of, so replacing the snapshot can remove the folder; first_store
  // is a copy of the path and stays valid.
  baseline.reset();
  run(sync->snapshot_turn("chat-1", repo.root().string()));
  // Gives the removal of the old folder time to finish, since the check after it looks only once.
  run(rt::sleep(rt::system_clock(), std::chrono::milliseconds(50)));
  EXPECT_FALSE(std::filesystem::exists(first_store));

  // A folder outside any repository loses the chat's snapshot.
  TempDir plain;
  run(sync->snapshot_turn("chat-1", plain.path().string()));
  EXPECT_FALSE(sync->find_turn_snapshot("chat-1"));
  params.chat_id = "chat-1";
  // The params still name the repository, not the plain folder, so the error can only come from
  // the lost snapshot. Serving the old one would compare against a turn that is no longer the
  // chat's latest.
  auto none = run(sync->get_checkout_diff(params));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no turn recorded");
}

TEST_F(ServiceTest, UntrackedMaterialOverTheBudgetIsLeftOut) {
  // A file over 8 MiB is left out; one of exactly 8 MiB is taken.
  write_file(repo.root() / "big.bin", std::string(largest_untracked_file + 1, 'b'));
  write_file(repo.root() / "fits.bin", std::string(largest_untracked_file, 'f'));
  std::filesystem::create_directories(repo.root() / "many");
  // The loop runs from 0 up to and including the budget, which makes one file more than is
  // allowed.
  for (int i = 0; i <= static_cast<int>(untracked_file_budget); ++i)
    std::ofstream(repo.root() / "many" / std::to_string(i));
  auto snap = run(take_turn_snapshot(sync->snapshot_place(), repo.root()));
  ASSERT_TRUE(snap) << snap.error().message();
  auto left = *snap->left_out;
  EXPECT_NE(std::find(left.begin(), left.end(), "big.bin"), left.end());
  // A folder over the budget is reported once, with a trailing slash, instead of by each of its
  // files.
  EXPECT_NE(std::find(left.begin(), left.end(), "many/"), left.end());
  // The tree lies in the private store only.
  auto listed = run(run_snapshot_git(*snap->store, rt::system_clock(), env::Environment::from_process(), repo.root(),
                                     git::git_args("ls-tree", "--name-only", snap->tree)));
  ASSERT_TRUE(listed);
  // Finding fits.bin proves that the tree was filled; without it the two absences below would also
  // hold for an empty tree. The listing is not recursive, so a folder that was taken would show as
  // the single name "many".
  EXPECT_NE(listed->out.find("fits.bin"), std::string::npos);
  EXPECT_EQ(listed->out.find("big.bin"), std::string::npos);
  EXPECT_EQ(listed->out.find("many"), std::string::npos);
}

TEST_F(ServiceTest, AFolderOfExactlyTheEntryBudgetIsTakenWhole) {
  std::filesystem::create_directories(repo.root() / "fits");
  for (std::size_t i = 0; i < untracked_file_budget; ++i) std::ofstream(repo.root() / "fits" / std::to_string(i));
  // What lies in a ".git" folder is never counted.
  for (int i = 0; i < 20; ++i) write_file(repo.root() / "fits" / ".git" / std::to_string(i), "");
  auto snap = run(take_turn_snapshot(sync->snapshot_place(), repo.root()));
  ASSERT_TRUE(snap) << snap.error().message();
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(snap->left_out->empty()) << snap->left_out->front();
  auto listed = run(run_snapshot_git(*snap->store, rt::system_clock(), env::Environment::from_process(), repo.root(),
                                     git::git_args("ls-tree", "-r", "--name-only", snap->tree, "--", "fits")));
  ASSERT_TRUE(listed);
  // With -r git prints one line per file, so the newlines count the files. Had the 20 files under
  // ".git" been taken too, the count would be the budget plus 20.
  EXPECT_EQ(std::count(listed->out.begin(), listed->out.end(), '\n'), static_cast<long>(untracked_file_budget));
}

TEST_F(ServiceTest, ATurnSnapshotTakesNothingOfTheDataFolder) {
  const auto data = repo.root() / "engine-data";
  write_file(data / "ipc-token", "secret\n");
  write_file(repo.root() / "notes.txt", "mine\n");
  const auto fence = repos::DataFolder::of(data);
  auto place = sync->snapshot_place();
  // The place keeps only a pointer, so fence must outlive the snapshot call. Only this local copy
  // of the place is changed, not the one the service uses.
  place.data_folder = &fence;
  auto snap = run(take_turn_snapshot(place, repo.root()));
  ASSERT_TRUE(snap) << snap.error().message();
  auto listed = run(run_snapshot_git(*snap->store, rt::system_clock(), env::Environment::from_process(), repo.root(),
                                     git::git_args("ls-tree", "-r", "--name-only", snap->tree)));
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->out.find("notes.txt"), std::string::npos) << listed->out;
  EXPECT_EQ(listed->out.find("engine-data"), std::string::npos) << listed->out;
}

TEST(TurnSnapshots, AlternatesWithAColonAreQuoted) {
  EXPECT_EQ(quote_alternate("/plain/objects"), "/plain/objects");
  // Git splits its list of alternates at colons, so such a path has to be in double quotes, and
  // inside them each backslash and each quote gets a backslash of its own. A path without a colon
  // comes back unchanged.
  EXPECT_EQ(quote_alternate("/a:b\\c\"d/objects"), "\"/a:b\\\\c\\\"d/objects\"");
}

TEST(TurnSnapshots, PruneKeepsOnlyThisRunsFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "123-456/x");
  write_file(dir / "stray-file", "x");
  // The name must be the same on each call within a process, because the last check asks for it
  // again.
  std::filesystem::create_directories(dir / run_folder_name());
  prune_turn_snapshots(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "123-456"));
  EXPECT_FALSE(std::filesystem::exists(dir / "stray-file"));
  EXPECT_TRUE(std::filesystem::exists(dir / run_folder_name()));
}

TEST_F(ServiceTest, FileDiffTextGivesBothSidesAndStaleForAnOldChecksum) {
  write_file(repo.root() / "a.txt", "one\n2\n");
  auto diff = run(sync->get_checkout_diff({root(), "", std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(diff) << diff.error().message();
  api::GetCheckoutFileDiffTextRequest request{diff->checkout_id, root(), "a.txt", "", {}, {}, {}, diff->checksum};
  auto text = run(sync->get_file_diff_text(request));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_FALSE(text->stale);
  EXPECT_EQ(text->old_text, "one\ntwo\n");
  EXPECT_EQ(text->new_text, "one\n2\n");
  EXPECT_EQ(text->new_content_hash->size(), 64u);

  request.path = "missing.txt";
  auto missing = run(sync->get_file_diff_text(request));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "path is not part of diff snapshot");

  // The request keeps the checksum of the earlier diff. The call still succeeds, but with stale
  // set and no text, so a caller can tell "fetch the diff again" from a real failure.
  write_file(repo.root() / "a.txt", "one\n3\n");
  request.path = "a.txt";
  auto stale = run(sync->get_file_diff_text(request));
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->stale);
  EXPECT_FALSE(stale->old_text);

  // The checksum is still the old one here, so this also fixes the order of the checks: a wrong
  // checkout is an error before staleness is looked at.
  request.checkout_id = "other";
  auto other = run(sync->get_file_diff_text(request));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "checkoutId does not match cwd");
}

TEST_F(ServiceTest, ALinkOutOfTheCheckoutIsNotRead) {
  TempDir outside;
  write_file(outside / "secret.txt", "secret\n");
  std::filesystem::create_symlink(outside / "secret.txt", repo.root() / "a.txt.tmp");
  std::filesystem::remove(repo.root() / "a.txt");
  std::filesystem::create_symlink(outside / "secret.txt", repo.root() / "a.txt");
  auto diff = run(sync->get_checkout_diff({root(), "", std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(diff) << diff.error().message();
  // For a link git shows the target's path as the content, and that path ends in "secret.txt". The
  // search includes the newline so that it matches the file's content and not its name.
  EXPECT_EQ(diff->patch.find("secret\n"), std::string::npos);
  api::GetCheckoutFileDiffTextRequest request{diff->checkout_id, root(), "a.txt", "", {}, {}, {}, diff->checksum};
  auto text = run(sync->get_file_diff_text(request));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "diff source escapes checkout");
}

TEST_F(ServiceTest, ARootFileWhoseNameBeginsWithTwoDotsIsRead) {
  // Only a path part that is exactly ".." leads upwards, so a check on the first two characters
  // would wrongly refuse these names. The files pile up from round to round, hence a fresh diff
  // and checksum for each.
  for (const std::string name : {"..env", "...", "..a/b.txt"}) {
    write_file(repo.root() / name, "value of " + name + "\n");
    auto diff = run(sync->get_checkout_diff({root(), "", std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_TRUE(diff) << diff.error().message();
    api::GetCheckoutFileDiffTextRequest request{diff->checkout_id, root(), name, "", {}, {}, {}, diff->checksum};
    auto text = run(sync->get_file_diff_text(request));
    ASSERT_TRUE(text) << name << ": " << text.error().message();
    EXPECT_EQ(text->new_text, "value of " + name + "\n") << name;
  }
}

TEST_F(ServiceTest, RefsFromCallersAreCheckedBeforeGitSeesThem) {
  const auto target = (base / "x").string();
  // In turn: an option that makes git write to the target file, a short option, a path inside a
  // commit, a range, a name with a space, and an empty name. Both modes must refuse each of them.
  const std::vector<std::string> refs = {"--output=" + target, "-p", "HEAD:secret", "a..b", "with space", ""};
  for (const auto& ref : refs) {
    auto branch = run(sync->get_checkout_diff({root(), "branch", ref, std::nullopt, std::nullopt}));
    EXPECT_FALSE(branch) << ref;
    auto commit = run(sync->get_checkout_diff({root(), "commit", std::nullopt, std::nullopt, ref}));
    EXPECT_FALSE(commit) << ref;
  }
  EXPECT_FALSE(std::filesystem::exists(target));
  auto head = repo.git({"rev-parse", "HEAD"});
  // A full commit name passes the same checks, which shows that the refusals above do not come
  // from commit mode failing for every ref.
  auto commit = run(sync->get_checkout_diff({root(), "commit", std::nullopt, std::nullopt, head}));
  ASSERT_TRUE(commit) << commit.error().message();
  ASSERT_EQ(commit->files.size(), 1u);
  EXPECT_EQ(commit->files[0].status, "added");  // the root commit, against the empty tree
  auto branch = run(sync->get_checkout_diff({root(), "branch", "main", std::nullopt, std::nullopt}));
  ASSERT_TRUE(branch) << branch.error().message();
}

TEST_F(ServiceTest, ACheckoutThatIsNotARepositoryFails) {
  TempDir plain;
  auto diff = run(sync->get_checkout_diff({plain.path().string(), "", std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_FALSE(diff);
}

}  // namespace
}  // namespace tessarin::engine::diffs::testing
