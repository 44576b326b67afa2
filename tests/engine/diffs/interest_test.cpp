// Which archived chats the diff service keeps following: those a window
// watches, and each for the grace after its last watcher left, on the
// service's clock. What a pass keeps shows in the turn baselines it keeps.
#include "base/runtime/clock.hpp"
#include "diffs_support.hpp"

namespace tessarin::engine::diffs::testing {
namespace {

using namespace std::chrono_literals;

struct ArchivedChats : DiffTest {
  TempDir base;
  GitRepo repo;
  rt::SimClock clock;
  std::shared_ptr<DiffSync> sync;

  void SetUp() override {
    repo.commit("a.txt", "one\n");
    sync = start_without_tasks(base.path(), clock);
  }

  registry::Chat row(std::string id, bool archived, std::string device = "device-1") const {
    registry::Chat chat;
    chat.id = std::move(id);
    chat.device_id = std::move(device);
    chat.archived = archived;
    chat.cwd = repo.root().string();
    return chat;
  }
  // A pass over `rows`, each chat with a turn baseline first; the chats
  // whose baseline the pass kept.
  std::vector<std::string> kept_after_pass(const std::vector<registry::Chat>& rows) {
    for (const auto& chat : rows)
      if (!sync->find_turn_snapshot(chat.id)) run(sync->snapshot_turn(chat.id, *chat.cwd));
    run(sync->sync_pass(std::make_shared<const workspace::RecordList<registry::Chat>>(rows), false));
    std::vector<std::string> kept;
    for (const auto& chat : rows)
      if (sync->find_turn_snapshot(chat.id)) kept.push_back(chat.id);
    return kept;
  }
};

using Kept = std::vector<std::string>;

TEST_F(ArchivedChats, StayFollowedWhileWatchedAndForTheGraceAfter) {
  const auto rows = std::vector{row("open", false), row("watched", true), row("unwatched", true)};
  auto window = sync->add_viewer("watched");
  auto second_window = sync->add_viewer("watched");
  auto other_window = sync->add_viewer("unwatched");
  other_window.reset();
  clock.advance(DiffSync::interest_grace);
  EXPECT_EQ(kept_after_pass(rows), (Kept{"open", "watched"}));

  // One window of two closing changes nothing; the grace runs from the last.
  window.reset();
  clock.advance(DiffSync::interest_grace);
  EXPECT_EQ(kept_after_pass(rows), (Kept{"open", "watched"}));
  second_window.reset();
  clock.advance(DiffSync::interest_grace - 1s);
  EXPECT_EQ(kept_after_pass(rows), (Kept{"open", "watched"}));
  clock.advance(1s);
  EXPECT_EQ(kept_after_pass(rows), (Kept{"open"}));

  // A window opened again follows the chat again.
  auto again = sync->add_viewer("watched");
  EXPECT_EQ(kept_after_pass(rows), (Kept{"open", "watched"}));
  // Unarchived, it needs no window.
  again.reset();
  clock.advance(DiffSync::interest_grace);
  EXPECT_EQ(kept_after_pass({row("open", false), row("watched", false)}), (Kept{"open", "watched"}));
}

TEST_F(ArchivedChats, AViewerOutlivingTheServiceIsHarmless) {
  auto window = sync->add_viewer("watched");
  sync.reset();
  window.reset();
}

}  // namespace
}  // namespace tessarin::engine::diffs::testing
