// Crash safety of the chat document host without a sync service: a child
// process appends messages to two chats and acknowledges each once
// `DocHost::durable` answered; the test kills it (SIGKILL) right after a
// random acknowledgement (or lets it finish and shut the host down). Every
// acknowledged message must be in the chat when the host opens it again,
// and the file must pass SQLite's integrity check. Several rounds on each
// data folder, so each child also starts from what the earlier ones left.
#include <fmt/format.h>

#include <map>
#include <random>
#include <sstream>

#include "support.hpp"
#include "support/child_process.hpp"
#include "support/sqlite_integrity.hpp"

namespace tessarin::engine::dochost {
namespace {

const std::vector<std::string> chat_ids{"fresh", "older"};

// Runs the child until it has acknowledged `kill_after` messages (then kills
// it at once) or ends by itself; returns the last number acknowledged per
// chat (-1 for none).
std::map<std::string, long> run_child(const std::filesystem::path& folder, long commits, long kill_after) {
  std::map<std::string, long> last;
  for (const auto& chat : chat_ids) last[chat] = -1;
  long acks = 0;
  test::run_child_until({test::built_program("dochost_crash_child"), folder.string(), std::to_string(commits)}, [&](std::string_view text) {
    std::istringstream line{std::string(text)};
    std::string word, chat;
    long number = -1;
    if (!(line >> word >> chat >> number) || word != "acked") return false;
    last[chat] = number;
    return ++acks == kill_after;
  });
  return last;
}

// One data folder, `rounds` children killed in turn.
void kill_children_on_one_folder(std::mt19937& rng, int rounds) {
  testing::TempDir dir;
  {
    // "older": a chat still in its older form (epoch 0), saved by the host.
    auto store = sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->save_snapshot("older", *testing::chat_doc("older")->export_snapshot()));
  }
  std::map<std::string, long> acknowledged;
  for (const auto& chat : chat_ids) acknowledged[chat] = -1;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const long kill_after = std::uniform_int_distribution<long>(1, 150)(rng);
    for (const auto& [chat, last] : run_child(dir.path(), 120, kill_after)) {
      if (last < 0) continue;  // killed before this chat's first acknowledgement
      ASSERT_GE(last, acknowledged[chat]) << chat;
      acknowledged[chat] = last;
    }
    ASSERT_EQ(test::integrity_check(dir / "docs.sqlite3"), "ok");

    // Opened again by a host without tasks: the load and its save run here.
    auto store = sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
    ASSERT_TRUE(store) << store.error().text();
    auto host = DocHost::create({.device_id = "check",
                                 .docs = *store,
                                 .edge = std::nullopt,
                                 .registry = nullptr,
                                 .standalone = 0,
                                 .executor = {},
                                 .clock = rt::system_clock()});
    for (const auto& chat : chat_ids) {
      SCOPED_TRACE(chat);
      auto open = host->open_chat(chat);
      ASSERT_TRUE(open) << open.error().message();
      auto messages = (*open)->doc->read_messages();
      ASSERT_TRUE(messages);
      // "<chat>-0" ... "<chat>-M" with nothing missing up to the last
      // acknowledged one.
      ASSERT_GT(static_cast<long>(messages->size()), acknowledged[chat]);
      for (std::size_t n = 0; n < messages->size(); ++n) ASSERT_EQ((*messages)[n].id, fmt::format("{}-{}", chat, n));
      // The load put the outbox back into the snapshot and dropped it.
      EXPECT_TRUE((*store)->load_outbox(chat)->empty());
    }
  }
}

TEST(DocHostCrash, AcknowledgedMessagesSurviveAKillAtAnyPoint) {
  std::mt19937 rng(std::random_device{}());
  const unsigned seed = rng();
  SCOPED_TRACE("seed " + std::to_string(seed));
  rng.seed(seed);
  // A few folders, so the chats stay small enough for many rounds.
  for (int folder = 0; folder < 3; ++folder) {
    SCOPED_TRACE("folder " + std::to_string(folder));
    kill_children_on_one_folder(rng, 6);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tessarin::engine::dochost
