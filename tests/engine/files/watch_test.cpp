// The inotify watcher and the shared bridge, on real folders: events and
// their kinds, new folders under a recursive watch, the bridge's plan of
// roots, routing, rescans when coverage begins or changes, and fallback
// when a root cannot be watched. Applies are run by the test.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "engine/files/watch/file_watcher.hpp"
#include "engine/files/watch/folder_watch.hpp"
#include "engine/files/watch/fs_watch_bridge.hpp"
#include "files_support.hpp"

namespace tessarin::engine::files {
namespace {

using testing::TempDir;
using testing::write_file;

// Events collected from watcher threads; waits are bounded only so that a
// broken watcher fails the test instead of hanging it.
struct Inbox {
  // Guards events: sinks push from watcher threads while the test body reads. Tests that walk
  // events directly take this lock themselves.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<WatchEvent> events;

  void push(const WatchEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
    cv.notify_all();
  }
  // Events already stored are tested first, so one that arrived before the call still counts. The
  // predicate runs with the mutex held and must not call back into the inbox, or it would
  // deadlock.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : events)
        if (pred(e)) return true;
      return false;
    });
  }
  // Matches on the last path, so a rename carrying {a.txt, new/c.txt} would be found under
  // new/c.txt. Matching does not consume the event: a second call for the same path succeeds at
  // once.
  bool has(EventKind kind, const std::filesystem::path& p) {
    return wait_for([&](const WatchEvent& e) {
      return e.kind == kind && !e.paths.empty() && e.paths.back() == p;
    });
  }
  bool has_rescan() {
    return wait_for([](const WatchEvent& e) { return e.rescan; });
  }
  // Counts without waiting, each rescan flag adding 0 or 1. It therefore suits only rescans that
  // are delivered before apply() returns.
  std::size_t rescans() {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& e : events) n += e.rescan;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
  // The returned sink keeps a bare pointer to this inbox, so tests declare the inbox before the
  // guard: locals are destroyed in reverse order, and the guard goes first.
  WatchSink sink() {
    return [this](const WatchEvent& e) { push(e); };
  }
};

TEST(FileWatcher, ReportsChangesBelowARecursiveRoot) {
  TempDir dir;
  // Paths are compared by their text, so the root is resolved first; a symlink in the temp path
  // could otherwise make equal files look different.
  auto root = std::filesystem::canonical(dir.path());
  Inbox inbox;
  auto watcher = FileWatcher::start(root, true, [&](WatchItem item) {
    // An item can hold something other than an event; those are dropped here and would show only
    // as a wait that times out.
    if (auto* e = std::get_if<WatchEvent>(&item)) inbox.push(*e);
  });
  ASSERT_TRUE(watcher) << watcher.error().message();
  write_file(root / "a.txt", "1");
  EXPECT_TRUE(inbox.has(EventKind::Create, root / "a.txt"));
  // Both levels appear in one call, so "deeper" may exist before "new" is being watched. The write
  // of b.txt then shows that the lower folder was picked up too.
  std::filesystem::create_directories(root / "new" / "deeper");
  EXPECT_TRUE(inbox.has(EventKind::Create, root / "new"));
  write_file(root / "new" / "deeper" / "b.txt", "2");
  EXPECT_TRUE(inbox.has(EventKind::Create, root / "new" / "deeper" / "b.txt"));
  // Source and target both lie below the watched root, so the move is expected as one event
  // holding the old path first and the new one second.
  std::filesystem::rename(root / "a.txt", root / "new" / "c.txt");
  EXPECT_TRUE(inbox.wait_for([&](const WatchEvent& e) {
    return e.modify == ModifyKind::Name && e.rename == RenameMode::Both &&
           e.paths == std::vector<std::filesystem::path>{root / "a.txt", root / "new" / "c.txt"};
  }));
  std::filesystem::remove(root / "new" / "c.txt");
  EXPECT_TRUE(inbox.has(EventKind::Remove, root / "new" / "c.txt"));
}

TEST(FileWatcher, MissingFolderFails) {
  TempDir dir;
  EXPECT_FALSE(FileWatcher::start(dir / "missing", true, [](WatchItem) {}));
}

// With no batch thread the plan changes only when a test calls apply(), which makes roots and
// rescan counts predictable. Member order matters: root is computed from dir, and the fixture's
// hold on the bridge is released before the folder is deleted.
struct Bridge : ::testing::Test {
  TempDir dir;
  std::filesystem::path root = std::filesystem::canonical(dir.path());
  std::shared_ptr<FsWatchBridge> bridge = FsWatchBridge::create({.batch_thread = false, .clock = rt::system_clock()});
};

TEST_F(Bridge, NestedSubscriptionsShareOneRecursiveWatch) {
  std::filesystem::create_directories(root / "a" / "b");
  Inbox outer, inner, flat;
  auto g1 = bridge->watch(root / "a", true, outer.sink());
  auto g2 = bridge->watch(root / "a" / "b", false, inner.sink());
  // Appending an empty name gives "a/" with a trailing slash. It must be taken for the same folder
  // as "a", since a single root is expected below.
  auto g3 = bridge->watch(root / "a" / "", false, flat.sink());
  bridge->apply();
  EXPECT_EQ(bridge->watched_roots(), (std::vector<std::pair<std::filesystem::path, bool>>{{root / "a", true}}));
  EXPECT_TRUE(g1.covered() && g2.covered() && g3.covered());
  EXPECT_TRUE(outer.has_rescan() && inner.has_rescan() && flat.has_rescan());

  // /a/b/x concerns the recursive /a and the flat /a/b; /a/b/c/y only /a.
  std::filesystem::create_directories(root / "a" / "b" / "c");
  // y is written before x, and x before z. Each inbox is searched for a stray path only after a
  // later event has reached it, which gives a misrouted one time to show up.
  write_file(root / "a" / "b" / "c" / "y", "1");
  EXPECT_TRUE(outer.has(EventKind::Create, root / "a" / "b" / "c" / "y"));
  EXPECT_TRUE(inner.has(EventKind::Create, root / "a" / "b" / "c"));
  write_file(root / "a" / "b" / "x", "1");
  EXPECT_TRUE(inner.has(EventKind::Create, root / "a" / "b" / "x"));
  write_file(root / "a" / "z", "1");
  EXPECT_TRUE(flat.has(EventKind::Create, root / "a" / "z"));
  {
    std::lock_guard lock(inner.mutex);
    for (const auto& e : inner.events)
      for (const auto& p : e.paths) EXPECT_NE(p, root / "a" / "b" / "c" / "y");
  }
  {
    std::lock_guard lock(flat.mutex);
    for (const auto& e : flat.events)
      for (const auto& p : e.paths) EXPECT_NE(p, root / "a" / "b" / "x");
  }
}

// A recursive subscription that leaves a folder out (a checkout's git
// folder) adds no watch below it; a subscription of that folder gets a
// watch of its own, and a full recursive one of the root takes both in.
TEST_F(Bridge, AFolderLeftOutIsNotEnteredAndAWatchOfItIsItsOwn) {
  const auto checkout = root / "a";
  const auto git = checkout / ".git";
  std::filesystem::create_directories(git / "lfs" / "objects");
  std::filesystem::create_directories(checkout / "src");
  Inbox tree, entries, whole;
  // The last argument lists the folders to leave out, here only .git.
  auto g_tree = bridge->watch(checkout, true, tree.sink(), {git});
  auto g_git = bridge->watch(git, false, entries.sink());
  bridge->apply();
  EXPECT_EQ(bridge->watched_roots(),
            (std::vector<std::pair<std::filesystem::path, bool>>{{checkout, true}, {git, false}}));
  EXPECT_TRUE(g_tree.covered() && g_git.covered());
  // Written first, so that the waits for index and edit.txt come after it; both inboxes are then
  // checked for its absence.
  write_file(git / "lfs" / "objects" / "stored", "1");
  write_file(git / "index", "1");
  EXPECT_TRUE(entries.has(EventKind::Create, git / "index"));
  write_file(checkout / "src" / "edit.txt", "1");
  EXPECT_TRUE(tree.has(EventKind::Create, checkout / "src" / "edit.txt"));
  {
    std::lock_guard lock(tree.mutex);
    // An event naming .git itself is allowed, as it is an entry of the checkout; only paths below
    // it are refused.
    for (const auto& e : tree.events)
      for (const auto& p : e.paths) EXPECT_FALSE(lies_under(p, git) && p != git) << p;
  }
  {
    std::lock_guard lock(entries.mutex);
    for (const auto& e : entries.events)
      for (const auto& p : e.paths) EXPECT_NE(p, git / "lfs" / "objects" / "stored");
  }

  // This subscription leaves nothing out, so its watch can also serve the one on .git, and three
  // subscriptions end up on one root.
  auto g_whole = bridge->watch(checkout, true, whole.sink());
  bridge->apply();
  EXPECT_EQ(bridge->watched_roots(), (std::vector<std::pair<std::filesystem::path, bool>>{{checkout, true}}));
  EXPECT_TRUE(g_tree.covered() && g_git.covered() && g_whole.covered());
  write_file(git / "lfs" / "objects" / "more", "1");
  EXPECT_TRUE(whole.has(EventKind::Create, git / "lfs" / "objects" / "more"));
}

TEST_F(Bridge, CoverageChangesSendRescansAndDroppedRootsClose) {
  std::filesystem::create_directories(root / "a" / "b");
  Inbox inner, outer;
  auto g_inner = bridge->watch(root / "a" / "b", true, inner.sink());
  bridge->apply();
  EXPECT_EQ(inner.rescans(), 1u);
  // A second apply with nothing new sends nothing.
  bridge->apply();
  EXPECT_EQ(inner.rescans(), 1u);
  {
    // The guard lives only in this block. Leaving it drops the subscription, but the roots are
    // planned anew only at the next apply().
    auto g_outer = bridge->watch(root / "a", true, outer.sink());
    bridge->apply();
    EXPECT_EQ(bridge->watched_roots(), (std::vector<std::pair<std::filesystem::path, bool>>{{root / "a", true}}));
    EXPECT_EQ(inner.rescans(), 2u);  // now served through /a
    EXPECT_EQ(outer.rescans(), 1u);
  }
  bridge->apply();
  EXPECT_EQ(bridge->watched_roots(),
            (std::vector<std::pair<std::filesystem::path, bool>>{{root / "a" / "b", true}}));
  // One rescan for the first coverage, one for the move to the watch on a, and one for the return
  // to a watch of its own.
  EXPECT_EQ(inner.rescans(), 3u);
}

TEST_F(Bridge, AFailingRootFallsBackToNarrowerOnesAndIsRetriedLater) {
  Inbox missing_inbox;
  {
    auto g = bridge->watch(root / "missing", true, missing_inbox.sink());
    bridge->apply();
    EXPECT_TRUE(bridge->watched_roots().empty());
    EXPECT_FALSE(g.covered());
    std::filesystem::create_directories(root / "missing");
    bridge->apply();
    EXPECT_FALSE(g.covered());  // not tried again while wanted
  }
  // With the guard gone nobody wants the folder, and this apply() lets the bridge forget the
  // failure. Without it the new subscription could still meet the remembered one.
  bridge->apply();
  auto again = bridge->watch(root / "missing", true, missing_inbox.sink());
  bridge->apply();
  EXPECT_TRUE(again.covered());
  // Only the apply that gained coverage sent a rescan; the failed attempt sent none.
  EXPECT_EQ(missing_inbox.rescans(), 1u);
}

TEST_F(Bridge, GitRefsWakeOnlyForRefs) {
  std::filesystem::create_directories(root / "refs" / "heads");
  std::mutex m;
  std::condition_variable cv;
  int nudges = 0;
  auto guard = watch_git_refs(*bridge, root, [&] {
    std::lock_guard lock(m);
    ++nudges;
    cv.notify_all();
  });
  // Called before m is locked: the callback takes m, so a rescan delivered inside apply() would
  // deadlock if the test held it.
  bridge->apply();
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return nudges == 1; }));  // the rescan
  lock.unlock();
  write_file(root / "refs" / "heads" / "main", "x");
  lock.lock();
  // At least two, not exactly two, because creating and writing one file can raise several events.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return nudges >= 2; }));
}

TEST(BridgeBatching, TheBatchThreadAppliesAfterTheQuietTime) {
  TempDir dir;
  auto bridge = FsWatchBridge::create({.batch_thread = true,
                                       .quiet = std::chrono::milliseconds(10),
                                       .max_wait = std::chrono::milliseconds(100),
                                       .clock = rt::system_clock()});
  Inbox inbox;
  auto guard = bridge->watch(dir.path(), true, inbox.sink());
  // Nothing here calls apply(), so the rescan can come only from the batch thread. Waiting for it
  // first also keeps the covered() check from running too early.
  EXPECT_TRUE(inbox.has_rescan());
  EXPECT_TRUE(guard.covered());
}

}  // namespace
}  // namespace tessarin::engine::files

namespace tessarin::engine::files {
namespace {

// The space watchers' folder watch: a ".git" made in the folder is heard;
// changes further below are not, and the watch ends with its handle.
TEST_F(Bridge, FolderWatchHearsItsOwnEntries) {
  std::filesystem::create_directories(root / "sub");
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<workspace::FolderEvent> events;
  auto registration = folder_watch(bridge)(root, [&](const workspace::FolderEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
    cv.notify_all();
  });
  ASSERT_TRUE(registration) << registration.error().message();
  // Registering only records the wish; the folder is watched from this apply() on, so the files
  // are made after it.
  bridge->apply();
  auto heard = [&](const std::filesystem::path& p) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : events)
        if (!e.paths.empty() && e.paths.back() == p) return true;
      return false;
    });
  };
  // Made before .git, so that by the time .git is heard a wrongly reported deep.txt has had its
  // chance to arrive.
  write_file(root / "sub" / "deep.txt", "1");
  std::filesystem::create_directories(root / ".git");
  EXPECT_TRUE(heard(root / ".git"));
  {
    std::lock_guard lock(mutex);
    for (const auto& e : events)
      for (const auto& p : e.paths) EXPECT_NE(p, root / "sub" / "deep.txt");
  }
  // Resetting the handle ends the subscription, and the following apply() closes the root it had
  // needed.
  registration->reset();
  bridge->apply();
  EXPECT_TRUE(bridge->watched_roots().empty());
}

}  // namespace
}  // namespace tessarin::engine::files
