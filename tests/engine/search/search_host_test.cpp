// The search host: index table limits, idleness, pins, the home index and
// its ranking, and following the file watch.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/runtime/clock.hpp"
#include "engine/files/watch/fs_watch_bridge.hpp"
#include "engine/search/search_host.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::search {
namespace {

using test::write_file;

// Drives the search host through its public calls and checks which folders it keeps indexed and
// what its searches return. Most tests give it a simulated clock, so that ages are exact, and the
// system clock for scans, which take real time. They also turn the reaper off and call sweep()
// themselves, so an index goes at a known moment. Folders are passed as canonical paths, and the
// lists from indexed_folders() are compared with those same strings.
std::string real(const std::filesystem::path& p) { return std::filesystem::canonical(p).string(); }

// The host has to read the very clock object the test advances, so the caller keeps it alive for
// as long as the host. In the tests the clock is declared first, and locals are destroyed in
// reverse order.
std::shared_ptr<WorkspaceSearchHost> host_with(rt::SimClock& clock, std::optional<std::string> home = std::nullopt) {
  SearchHostOptions o{.clock = clock, .scan_clock = rt::system_clock()};
  o.reaper = false;
  o.home = std::move(home);
  return WorkspaceSearchHost::create(std::move(o));
}

// Each folder gets a file, so a scan has something to find. The names are f0, f1 and so on,
// matching their places in the result.
std::vector<std::string> folders(test::TempDir& dir, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    write_file(dir / ("f" + std::to_string(i)) / "file.txt", "x");
    out.push_back(real(dir / ("f" + std::to_string(i))));
  }
  return out;
}

TEST(SearchHost, EighthFolderEvictsTheLeastRecentlyUsedEvenPinned) {
  test::TempDir dir;
  rt::SimClock clock;
  auto host = host_with(clock);
  auto f = folders(dir, 8);
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(host->index_for(f[i], i == 0));
    // Moving the clock between calls gives each folder its own time of last use, f0 at second 0 up
    // to f6 at second 6. With equal times the oldest would not be defined.
    clock.advance(std::chrono::seconds(1));
  }
  auto first = host->index_for(f[0], false);  // seen again: f1 is now the oldest
  clock.advance(std::chrono::seconds(1));
  // Asking again at second 8 renews f1 as well, which leaves f2, last used at second 2, as the
  // oldest when the eighth folder arrives at second 9.
  auto evicted = host->index_for(f[1], false);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(host->index_for(f[7], false));
  auto held = host->indexed_folders();
  EXPECT_EQ(held.size(), 7u);
  EXPECT_EQ(std::count(held.begin(), held.end(), f[2]), 0);
  EXPECT_EQ(std::count(held.begin(), held.end(), f[0]), 1);
  // A search still holding an evicted index keeps working until its state goes.
  ASSERT_TRUE(first);
  EXPECT_TRUE(WorkspaceSearchHost::wait_for_scan(rt::system_clock(), *first, std::chrono::seconds(30)));
}

// Eight threads ask for a folder that has no index yet. They must all get the same one, not one
// each with the last to finish replacing the others.
TEST(SearchHost, SameFolderAtOnceGetsOneIndex) {
  test::TempDir dir;
  rt::SimClock clock;
  auto host = host_with(clock);
  auto f = folders(dir, 1);
  std::vector<WorkspaceSearchIndex> got(8);
  {
    std::vector<std::jthread> threads;
    // The loop variable is a reference, so the capture leads to the element of got itself and
    // stays good after the loop moves on. Each thread writes its own element, so they need no lock
    // between them.
    for (auto& g : got) threads.emplace_back([&] { g = *host->index_for(f[0], false); });
  }
  // The inner block has ended, and with it the jthreads have joined, so the results can be read
  // here without a race.
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(host->indexed_folders().size(), 1u);
}

TEST(SearchHost, IdleSweepAt900SecondsAndPinsOnlyStopRelease) {
  test::TempDir dir;
  rt::SimClock clock;
  auto host = host_with(clock);
  auto f = folders(dir, 3);
  ASSERT_TRUE(host->index_for(f[0], false));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(host->index_for(f[1], true));
  ASSERT_TRUE(host->index_for(f[2], false));
  clock.advance(std::chrono::seconds(899));
  // The limit is inclusive: exactly 900 seconds without use is enough to go, and 899 is not.
  host->sweep();  // f0 idle 900 s, f1 and f2 899 s
  EXPECT_EQ(host->indexed_folders(), (std::vector<std::string>{f[1], f[2]}));
  host->release_unpinned(f[1]);  // warmed up: stays
  host->release_unpinned(f[2]);  // only searched: goes
  EXPECT_EQ(host->indexed_folders(), (std::vector<std::string>{f[1]}));
  clock.advance(std::chrono::seconds(1));
  // f1 was last used at second 1 and it is now second 901. It goes, which also shows that neither
  // the earlier sweep nor release_unpinned() counted as a use.
  host->sweep();  // pinning does not protect from idleness
  EXPECT_TRUE(host->indexed_folders().empty());
}

// The reaper waits out a 60 s period between sweeps; the host's end stops
// it and the release jobs at once and waits for them, so nothing they
// touch is used after the host is gone (the sanitizer build checks).
TEST(SearchHost, TheEndStopsTheReaperAndWaitsForTheJobsInFlight) {
  test::TempDir dir;
  rt::SimClock clock;
  // Here the reaper stays on, unlike in host_with(), as its thread is what the end has to stop.
  SearchHostOptions o{.clock = clock, .scan_clock = rt::system_clock()};
  auto host = WorkspaceSearchHost::create(std::move(o));
  auto f = folders(dir, 2);
  auto kept = host->index_for(f[0], false);
  ASSERT_TRUE(kept && host->index_for(f[1], false));
  host->release_unpinned(f[1]);  // a release job on a thread of the host's
  // Taken from the steady clock, because the simulated one does not move here and could not show a
  // wait.
  const auto before = std::chrono::steady_clock::now();
  host.reset();
  // A reaper that slept out its period would hold up the end for about that long, so a shorter
  // time shows that it was woken.
  EXPECT_LT(std::chrono::steady_clock::now() - before, WorkspaceSearchHost::reaper_period);
  // The handle outlives the host, and its finder may be gone by now. Both outcomes are fine, no
  // finder or one that has stopped scanning, so the callback has to take a null pointer.
  EXPECT_TRUE((*kept)->with_finder([](Finder* f) { return f == nullptr || !f->scanning(); }))
      << "the host's end stopped the scan of the index it held";
}

TEST(SearchHost, RefusalsStoreNothing) {
  test::TempDir dir;
  rt::SimClock clock;
  auto host = host_with(clock, real(dir.path()));
  EXPECT_FALSE(host->index_for("/", false));
  auto missing = host->index_for(real(dir.path()) + "/nope", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Invalid path " + real(dir.path()) + "/nope");
  // A failed call must not leave an entry behind either, as it would take up one of the seven
  // places.
  EXPECT_TRUE(host->indexed_folders().empty());
}

// The index is filled by hand, so neither a host nor a walk takes part. The score outweighs depth:
// work/docs-old begins with the word and gets 2, which puts it before my-docs with 1, although
// my-docs lies higher up. Among equal scores fewer slashes win, so docs comes before zz/docs. The
// query is written "Docs" to show that case does not matter.
TEST(SearchHost, HomeRankingTable) {
  HomeFolderIndex index;
  for (auto [p, d] : std::vector<std::pair<std::string, bool>>{{"docs", true},
                                                              {"work/docs-old", true},
                                                              {"my-docs", true},
                                                              {"docs/readme.md", false},
                                                              {"notes.txt", false},
                                                              {"a/b/c.txt", false},
                                                              {"zz/docs", true}})
    index.entries.push_back(HomeEntry{p, p, d});
  // Joins path and score into one string, such as "docs=3", so a single comparison covers the
  // order and the scores.
  auto paths = [](const FileSearchResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.matches) out.push_back(m.path + "=" + std::to_string(m.score));
    return out;
  };
  // exact 3, prefix 2, inside 1, path only 0; then fewer "/", shorter, bytes
  EXPECT_EQ(paths(rank_home_entries(index, "Docs", 10, FileMatchKind::Any)),
            (std::vector<std::string>{"docs=3", "zz/docs=3", "work/docs-old=2", "my-docs=1", "docs/readme.md=0"}));
  EXPECT_EQ(paths(rank_home_entries(index, "", 10, FileMatchKind::Any)),
            (std::vector<std::string>{"notes.txt=0", "docs/readme.md=0", "a/b/c.txt=0"}));
  // Blanks count as an empty query. That lists files alone, so asking for folders leaves nothing.
  auto dirs = rank_home_entries(index, "  ", 10, FileMatchKind::Directories);
  EXPECT_TRUE(dirs.matches.empty());
  EXPECT_FALSE(dirs.indexing);
}

// The rules look at whole names and at places. Dropboxes is kept although it starts like a cloud
// folder, and Library is skipped directly under home but kept inside proj, while node_modules is
// skipped inside proj as well.
TEST(SearchHost, HomeWalkSkipsCloudPackageAndHiddenFolders) {
  test::TempDir dir;
  auto home = dir / "home";
  for (const char* f : {"Dropbox (Personal)/a.txt", "OneDrive - Work/b.txt", "Dropboxes/keep.txt",
                        "proj/node_modules/x.js", "Library/y.txt", "proj/Library/kept.txt", ".hidden/z.txt",
                        "proj/src/main.rs"})
    write_file(home / f, "x");
  rt::SimClock clock;
  auto host = host_with(clock, real(home));
  EXPECT_EQ(host->home_index(real(home), true, std::chrono::milliseconds(0)), nullptr);  // a walk starts
  // With a real wait the call returns the finished index, where the zero wait above came back with
  // null.
  auto index = host->home_index(real(home), false, std::chrono::seconds(60));
  ASSERT_NE(index, nullptr);
  std::set<std::string> seen;
  for (const auto& e : index->entries) seen.insert(e.path);
  EXPECT_EQ(seen, (std::set<std::string>{"Dropboxes", "Dropboxes/keep.txt", "proj", "proj/Library",
                                         "proj/Library/kept.txt", "proj/src", "proj/src/main.rs"}));
  // The home folder goes to the walk, never to the finder.
  auto found = host->query_files(real(home), "main", 10, FileMatchKind::Any, std::chrono::milliseconds(0));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->matches.size(), 1u);
  EXPECT_EQ(found->matches[0].path, "proj/src/main.rs");
  // Had the query gone through index_for(), the home folder would be listed here.
  EXPECT_TRUE(host->indexed_folders().empty());
}

// Forty folders with one file each make 80 possible entries, as folders count too, well over the
// cap of 25. Reaching the cap still yields a usable index rather than null. Which 25 entries are
// kept is left open, since the test looks at their number alone.
TEST(SearchHost, HomeWalkKeepsAtMostTheCap) {
  test::TempDir dir;
  auto home = dir / "home";
  for (int i = 0; i < 40; ++i) write_file(home / ("d" + std::to_string(i)) / "f.txt", "x");
  SearchHostOptions o{.clock = rt::system_clock(), .scan_clock = rt::system_clock()};
  o.reaper = false;
  o.home = real(home);
  o.home_entry_cap = 25;
  auto host = WorkspaceSearchHost::create(std::move(o));
  auto index = host->home_index(real(home), false, std::chrono::seconds(60));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->entries.size(), 25u);
}

TEST(SearchHost, NotedChangesShowInTheNextSearch) {
  test::TempDir dir;
  rt::SimClock clock;
  auto host = host_with(clock);
  auto root = real(dir.path());
  write_file(dir / "old.txt", "x");
  auto index = host->index_for(root, false);
  ASSERT_TRUE(index);
  // The scan must be over before the files change. Otherwise it might pick up the new names by
  // itself, and the test would pass without note_change() doing anything.
  ASSERT_TRUE(WorkspaceSearchHost::wait_for_scan(rt::system_clock(), *index, std::chrono::seconds(30)));
  std::filesystem::rename(dir / "old.txt", dir / "renamed.txt");
  write_file(dir / "added.txt", "x");
  (*index)->note_change({"old.txt", "renamed.txt", "added.txt"}, false);
  auto found = host->query_files(root, "txt", 10, FileMatchKind::Any, std::chrono::seconds(1));
  ASSERT_TRUE(found);
  std::set<std::string> names;
  for (const auto& m : found->matches) names.insert(m.path);
  // The query "txt" would match old.txt as well, so its absence shows that the noted rename also
  // removed a row.
  EXPECT_EQ(names, (std::set<std::string>{"added.txt", "renamed.txt"}));
}

TEST(SearchHost, IndexFollowsTheRealFileWatch) {
  test::TempDir dir;
  auto root = real(dir.path());
  write_file(dir / "first.txt", "x");
  SearchHostOptions o{.clock = rt::system_clock(), .scan_clock = rt::system_clock()};
  o.reaper = false;
  o.watch = files::FsWatchBridge::create({.clock = rt::system_clock()});
  auto host = WorkspaceSearchHost::create(std::move(o));
  auto index = host->index_for(root, false);
  ASSERT_TRUE(index);
  ASSERT_TRUE(WorkspaceSearchHost::wait_for_scan(rt::system_clock(), *index, std::chrono::seconds(30)));
  // The watch is live once the bridge has applied; a file made after that shows.
  bool shown = false;
  for (int i = 0; i < 1000 && !shown; ++i) {
    // Written again in each round, because a change made before the watch is live goes unreported,
    // and one single write could be missed for good.
    write_file(dir / "watched_new.txt", "x");
    auto found = host->query_files(root, "watched_new", 5, FileMatchKind::Any, std::chrono::seconds(1));
    // A failed search counts as not shown yet, and its matches are not touched. The pauses add up
    // to at most 20 seconds, 1000 rounds of 20 ms, on top of the time the searches take.
    shown = found && !found->matches.empty();
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace tessarin::engine::search
