// What git reads of a repository beyond its work tree, read again and again
// as a bounded caller's every call does: a folder whose listing is kept is
// listed afresh once anything in it changed, so a link planted anywhere git
// follows one is among the places the next reading gives; folders that did
// not change are not listed again. Git LFS's store is no place git opens.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/git/git_reads.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::git {
namespace {

namespace stdfs = std::filesystem;

// A clock an hour ahead: every folder's times lie well behind it, so each
// listing is kept from the first reading on.
std::timespec an_hour_ahead() {
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += 3600;
  return now;
}

bool holds(const std::optional<std::vector<stdfs::path>>& places, const stdfs::path& place) {
  return places && std::ranges::find(*places, place) != places->end();
}

// A repository with a commit, a loose object in a fan-out folder, a pack,
// a ref folder and a reflog; and a folder outside it that links lead to.
struct Repository {
  test::TempDir dir;
  stdfs::path root = dir.path() / "repo";
  stdfs::path git = root / ".git";
  stdfs::path outside = dir.path() / "outside";

  Repository() {
    test::committed_checkout(root);
    test::write_file(root / "a.txt", "a\n");
    test::git_ok(root, {"add", "a.txt"});
    test::git_ok(root, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "two"});
    test::git_ok(root, {"branch", "topic/one"});
    test::git_ok(root, {"repack", "-q"});
    test::write_file(outside / "file", "outside\n");
    git = stdfs::canonical(git);
  }

  // A folder of the loose-object fan-out that holds an object.
  stdfs::path fan_out() const {
    test::write_file(root / "b.txt", "b\n");
    const auto blob = test::git_ok(root, {"hash-object", "-w", "b.txt"});
    return git / "objects" / blob.substr(0, 2);
  }
};

TEST(GitReads, ALinkPlantedInAKeptFolderIsReadAtTheNextCall) {
  struct Case {
    std::string name;
    // The link's place below the git folder, given the repository.
    std::function<stdfs::path(const Repository&)> link;
  };
  for (const auto& c : std::vector<Case>{
           {"top of the git folder", [](const Repository&) { return stdfs::path("FETCH_HEAD"); }},
           {"a fan-out folder", [](const Repository&) { return stdfs::path("objects/fe"); }},
           {"a loose object", [](const Repository& r) { return r.fan_out().lexically_relative(r.git) / "0123456789abcdef0123456789abcdef012345"; }},
           {"the pack folder", [](const Repository&) { return stdfs::path("objects/pack/pack-0123.pack"); }},
           {"objects/info", [](const Repository&) { return stdfs::path("objects/info/commit-graph"); }},
           {"a ref subfolder", [](const Repository&) { return stdfs::path("refs/heads/topic/two"); }},
           {"a single ref", [](const Repository&) { return stdfs::path("refs/heads/main2"); }},
           {"a reflog", [](const Repository&) { return stdfs::path("logs/refs/heads/topic/three"); }},
           {"info", [](const Repository&) { return stdfs::path("info/exclude2"); }},
       }) {
    SCOPED_TRACE(c.name);
    Repository r;
    const auto place = r.git / c.link(r);
    FolderListings listings(an_hour_ahead);
    const auto first = git_read_places(r.git, listings);
    ASSERT_TRUE(first);
    EXPECT_FALSE(holds(first, r.outside / "file"));
    const auto listed = listings.fresh_reads();
    // Nothing changed: nothing is listed again.
    EXPECT_EQ(git_read_places(r.git, listings), first);
    EXPECT_EQ(listings.fresh_reads(), listed);

    stdfs::create_directories(place.parent_path());
    stdfs::create_symlink(r.outside / "file", place);
    const auto after = git_read_places(r.git, listings);
    EXPECT_TRUE(holds(after, r.outside / "file"));
    // Only the folder that changed (and what a new folder on the way holds).
    EXPECT_LE(listings.fresh_reads() - listed, 3u);
  }
}

// A folder git removes while the reading goes (an emptied ref folder, a
// worktree's admin folder) is no folder git reads, and leaves the reading
// whole: the checkout is still one. Each of two ref folders is removed at
// each moment of a reading in turn (the clock is asked once before each
// folder is listed), so that one of them goes after its parent was listed
// and before the reading reached it.
TEST(GitReads, AFolderRemovedDuringTheReadingLeavesItWhole) {
  Repository r;
  const auto heads = r.git / "refs" / "heads";
  const std::vector<stdfs::path> doomed = {heads / "gone-a", heads / "gone-b"};
  auto make = [&] {
    for (const auto& d : doomed) {
      stdfs::remove_all(d);
      stdfs::create_directories(d / "below");
      // A link among what is removed: read after the folder's listing.
      stdfs::create_symlink(r.outside, d / "link");
    }
  };
  make();
  int listings = 0;
  {
    FolderListings counting([&] {
      ++listings;
      return an_hour_ahead();
    });
    ASSERT_TRUE(git_read_places(r.git, counting));
  }
  for (const auto& victim : doomed)
    for (int moment = 1; moment <= listings; ++moment) {
      SCOPED_TRACE(victim.filename().string() + " removed before listing " + std::to_string(moment));
      make();
      int calls = 0;
      FolderListings listings_now([&] {
        if (++calls == moment) stdfs::remove_all(victim);
        return an_hour_ahead();
      });
      EXPECT_TRUE(git_read_places(r.git, listings_now));
    }
}

TEST(GitReads, GitLfsStoreIsNoPlaceGitOpensButALinkInItsStead) {
  Repository r;
  FolderListings listings(an_hour_ahead);
  stdfs::create_directories(r.git / "lfs" / "objects" / "ab" / "cd");
  stdfs::create_symlink(r.outside / "file", r.git / "lfs" / "objects" / "ab" / "cd" / "abcd0123");
  EXPECT_FALSE(holds(git_read_places(r.git, listings), r.outside / "file"));
  stdfs::remove_all(r.git / "lfs");
  stdfs::create_directory_symlink(r.outside, r.git / "lfs");
  EXPECT_TRUE(holds(git_read_places(r.git, listings), r.outside));
}

}  // namespace
}  // namespace tessarin::engine::git
