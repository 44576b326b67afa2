// WatchWorkspaceFiles streams: how bursts of watcher events become change
// lists, and the shared per-checkout watcher with its numbering, first
// items, changes on disk and the engine's own deletes.
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "engine/files/file_facts.hpp"
#include "engine/files/file_ops.hpp"
#include "engine/files/watch/workspace_watcher.hpp"
#include "engine/files/workspace_files.hpp"
#include "files_support.hpp"

namespace tessarin::engine::files {
namespace {

using testing::write_file;
using P = std::filesystem::path;

// Builds one watcher event. A caller names modify and rename only for Modify events; for the other
// kinds they stay Any. A rename passes both of its paths in one event, the old one first.
WatchEvent ev(EventKind kind, std::vector<P> paths, ModifyKind modify = ModifyKind::Any,
              RenameMode rename = RenameMode::Any) {
  WatchEvent e;
  e.kind = kind;
  e.modify = modify;
  e.rename = rename;
  e.paths = std::move(paths);
  return e;
}

// Joins the changes in the order they were returned, so a comparison also checks that order. An
// empty string means the burst gave no change at all.
std::string changes_text(const BurstChanges& b) {
  std::string out;
  for (const auto& c : b.changes) out += json::write(c) + ";";
  return out;
}

// The last of create and remove on a path wins, and a create followed by a data change stays a
// create. Changes come out sorted by path: the burst b, a/c yields a/c first. Nothing is told for
// a rename from outside the root, a path below .git in either letter case, a mere access, or a
// name that is not valid UTF-8.
TEST(Bursts, OneChangePerPathByTheMergeRules) {
  const P r = "/ws";
  struct Case {
    std::vector<WatchItem> burst;
    std::string expected;
  } cases[] = {
      {{ev(EventKind::Create, {r / "a"}), ev(EventKind::Remove, {r / "a"})}, R"({"kind":"removed","path":"a"};)"},
      {{ev(EventKind::Remove, {r / "a"}), ev(EventKind::Create, {r / "a"})}, R"({"kind":"created","path":"a"};)"},
      {{ev(EventKind::Create, {r / "a"}), ev(EventKind::Modify, {r / "a"}, ModifyKind::Data)},
       R"({"kind":"created","path":"a"};)"},
      // An atomic save: the temporary renamed onto the file.
      {{ev(EventKind::Create, {r / ".tessarin-save-1.tmp"}),
        ev(EventKind::Modify, {r / ".tessarin-save-1.tmp", r / "f.txt"}, ModifyKind::Name, RenameMode::Both)},
       R"({"kind":"modified","path":"f.txt"};)"},
      {{ev(EventKind::Modify, {r / "old", r / "new"}, ModifyKind::Name, RenameMode::Both)},
       R"({"kind":"renamed","path":"new","oldPath":"old"};)"},
      {{ev(EventKind::Modify, {P("/elsewhere/x"), r / "new"}, ModifyKind::Name, RenameMode::Both)}, ""},
      {{ev(EventKind::Create, {r / ".git" / "index"}), ev(EventKind::Modify, {r / "sub" / ".GIT" / "x"})}, ""},
      {{ev(EventKind::Access, {r / "a"})}, ""},
      {{ev(EventKind::Create, {r / "b"}), ev(EventKind::Create, {r / "a" / "c"})},
       R"({"kind":"created","path":"a/c"};{"kind":"created","path":"b"};)"},
      {{ev(EventKind::Modify, {r / "bad\xff"})}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(changes_text(normalize_burst(r, c.burst)), c.expected);
  // A watcher error is an item of the burst like any event, but it sets a flag instead of adding a
  // change.
  EXPECT_TRUE(normalize_burst(r, {WatchError{"boom"}}).error_seen);
}

// A root that holds the engine's data folder hears nothing of what changes
// inside it; its work folders and the rest of the root are told as before.
TEST(Bursts, NothingInsideTheDataFolderIsTold) {
  const P r = "/home/u";
  const auto fence = DataFolderFence::of(r / ".tessarin");
  // A rename with one end inside the data folder is dropped whole: the end outside is not told as
  // created or removed either. Below scratch, changes are told with their path from the root.
  const std::vector<std::pair<std::vector<WatchItem>, std::string>> cases = {
      {{ev(EventKind::Modify, {r / ".tessarin" / "ipc-token"}, ModifyKind::Data)}, ""},
      {{ev(EventKind::Create, {r / ".tessarin"})}, ""},
      {{ev(EventKind::Create, {r / ".tessarin" / "remote" / "paired-devices.json"}),
        ev(EventKind::Create, {r / "notes.txt"})},
       R"({"kind":"created","path":"notes.txt"};)"},
      {{ev(EventKind::Modify, {r / ".tessarin" / "device-id", r / "stolen"}, ModifyKind::Name, RenameMode::Both)}, ""},
      {{ev(EventKind::Modify, {r / "notes.txt", r / ".tessarin" / "n"}, ModifyKind::Name, RenameMode::Both)}, ""},
      {{ev(EventKind::Create, {r / ".tessarin" / "scratch" / "s1" / "a.txt"})},
       R"({"kind":"created","path":".tessarin/scratch/s1/a.txt"};)"},
  };
  for (const auto& [burst, expected] : cases) EXPECT_EQ(changes_text(normalize_burst(r, burst, &fence)), expected);
}

struct Streams : testing::FilesTest {
  // Only the temporary folder is made canonical, since ws does not exist yet and canonical fails
  // on a missing path. The tests derive the checkout id from this path, and it has to match the id
  // the service resolves.
  std::filesystem::path ws = std::filesystem::canonical(dir.path()) / "ws";
  std::shared_ptr<WorkspaceFiles> files;
  api::WorkspaceTarget space{.chat_id = {}, .space_id = "s1", .checkout_path = {}};

  Streams() {
    std::filesystem::create_directories(ws);
    add_space("s1", ws);
    files = WorkspaceFiles::create({.targets = context, .executor = runtime.executor(), .clock = rt::system_clock()});
  }
  // Runs before the members and the base fixture go, so the service is shut down while the runtime
  // it was given still exists.
  ~Streams() override { files->shutdown(); }

  // A failed watch is recorded with EXPECT_TRUE because ASSERT_TRUE cannot be used in a function
  // that returns a value.
  rpc::ReplyStreamPtr open() {
    auto s = run(files->watch({space}));
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }
  // Tells the three outcomes apart: a failed step is "err", an empty one is the stream's end,
  // anything else is the item as JSON.
  std::string next(rpc::ReplyStream& s) {
    auto step = run(s.next());
    if (!step) return "err";
    if (!*step) return "end";
    return json::write(**step);
  }
};

TEST_F(Streams, ChangesOnDiskAndTheEnginesOwnDeletesReachEveryStream) {
  auto first = open();
  EXPECT_EQ(next(*first), R"({"sequence":0,"resyncRequired":true,"changes":[]})");
  write_file(ws / "a.txt", "x");
  EXPECT_EQ(next(*first), R"({"sequence":1,"resyncRequired":false,"changes":[{"kind":"created","path":"a.txt"}]})");

  // A stream that joins late starts at the checkout's current number, here 1, with a resync in
  // place of the changes it missed.
  auto second = open();
  EXPECT_EQ(next(*second), R"({"sequence":1,"resyncRequired":true,"changes":[]})");
  // The delete names the revision of the file it means, so the revision is taken from the file as
  // it is now on disk.
  struct stat st {};
  ::lstat((ws / "a.txt").c_str(), &st);
  auto checkout = plain_folder_checkout_id(testing::test_device, ws);
  auto deleted = run(files->delete_entry({space, "op-x", checkout, "a.txt", entry_revision(st),
                                          api::EntryKind::File, false}));
  ASSERT_TRUE(deleted);
  // Both streams get the delete as the same item under the same number, and operationId ties it to
  // the request.
  const std::string own = R"({"sequence":2,"resyncRequired":false,"changes":[{"operationId":"op-x","kind":"removed","path":"a.txt"}]})";
  EXPECT_EQ(next(*first), own);
  EXPECT_EQ(next(*second), own);
}

TEST_F(Streams, TheLastStreamStopsTheWatcherAndANewOneStartsAtZero) {
  {
    // The block ends the only stream, which must be gone before the next one is opened for the
    // numbering to start again.
    auto s = open();
    EXPECT_EQ(next(*s), R"({"sequence":0,"resyncRequired":true,"changes":[]})");
    write_file(ws / "b.txt", "x");
    EXPECT_NE(next(*s).find(R"("sequence":1)"), std::string::npos);
  }
  // The count had reached 1; a number kept from the earlier stream would show here as 1 instead of
  // 0.
  auto again = open();
  EXPECT_EQ(next(*again), R"({"sequence":0,"resyncRequired":true,"changes":[]})");
  // Shutdown ends a stream that is still open and makes later watches fail. The fixture's
  // destructor calls it a second time.
  files->shutdown();
  EXPECT_EQ(next(*again), "end");
  auto refused = run(files->watch({space}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "workspace file service is shutting down");
}

TEST_F(Streams, AStreamMoreThan64ItemsBehindGetsAResyncAtTheLatestSequence) {
  auto s = open();
  EXPECT_EQ(next(*s), R"({"sequence":0,"resyncRequired":true,"changes":[]})");
  auto checkout = plain_folder_checkout_id(testing::test_device, ws);
  // No file is touched, so the numbers come from these calls alone. The 70 unread items are more
  // than 64 behind, and the stream gets one resync numbered 70 instead of the backlog.
  for (int i = 0; i < 70; ++i)
    files->publish_mutation_outcome(
        checkout, api::entry_op::Applied{"op", checkout, {"op", api::FileChangeKind::Removed, "x", std::nullopt}, {}});
  EXPECT_EQ(next(*s), R"({"sequence":70,"resyncRequired":true,"changes":[]})");
  // A partial failure carries no list of changes, so it is told as a resync under the next number,
  // 71. The Busy rejection published after it does not raise the number of that item.
  files->publish_mutation_outcome(checkout, api::entry_op::Rejected{"op", api::RejectionReason::PartialFailure, "m"});
  files->publish_mutation_outcome(checkout, api::entry_op::Rejected{"op", api::RejectionReason::Busy, "m"});
  EXPECT_EQ(next(*s), R"({"sequence":71,"resyncRequired":true,"changes":[]})");
}

// A checkout too large to watch live still gets its stream: the first
// item, and the engine's own changes.
TEST_F(Streams, ACheckoutOverTheFolderBudgetIsServedWithoutALiveWatch) {
  for (int i = 0; i < 8001; ++i) std::filesystem::create_directory(ws / ("d" + std::to_string(i)));
  EXPECT_TRUE(exceeds_watch_budget(ws));
  auto s = open();
  EXPECT_EQ(next(*s), R"({"sequence":0,"resyncRequired":true,"changes":[]})");
  // This create goes unheard and takes no number, so the delete below is item 1. With a live watch
  // the create would be 1 and the delete 2.
  write_file(ws / "a.txt", "x");
  struct stat st {};
  ::lstat((ws / "a.txt").c_str(), &st);
  auto checkout = plain_folder_checkout_id(testing::test_device, ws);
  ASSERT_TRUE(run(files->delete_entry({space, "op-y", checkout, "a.txt", entry_revision(st),
                                       api::EntryKind::File, false})));
  EXPECT_EQ(next(*s), R"({"sequence":1,"resyncRequired":false,"changes":[{"operationId":"op-y","kind":"removed","path":"a.txt"}]})");
}

TEST(WatchBudget, CountsFoldersNotFiles) {
  testing::TempDir dir;
  for (int i = 0; i < 20; ++i) write_file(dir / ("f" + std::to_string(i)), "");
  EXPECT_FALSE(exceeds_watch_budget(dir.path()));
}

}  // namespace
}  // namespace tessarin::engine::files
