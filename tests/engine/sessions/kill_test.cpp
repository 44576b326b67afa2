// Killing the engine in the middle of its agents' turns: a child process
// runs mock turns on two chats and reports each message once the chat holds
// it durably; the test kills it (SIGKILL) at a random report and starts the
// next child on the same folder, which first recovers what was cut (closing
// the cut reply and running the message again). After every kill: each
// acknowledged message stands in its chat once, no reply but the one just
// cut is left streaming, the docs store passes SQLite's integrity check, and
// each chat's journal counts its lines up without a gap or a repeat. The
// mock agent runs inside the engine, so no agent process can outlive it.
#include <stdlib.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/dochost/doc_host.hpp"
#include "engine/journal/run_journals.hpp"
#include "engine/support.hpp"
#include "support/child_process.hpp"
#include "support/sqlite_integrity.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

// The chat's journal lines' numbers, newest first.
std::vector<std::uint64_t> journal_seqs(const std::filesystem::path& folder, const std::string& chat) {
  std::vector<std::uint64_t> out;
  journal::RunJournals journals(folder / "journals");
  auto reader = journals.open_reader(chat);
  EXPECT_TRUE(reader);
  if (!reader) return out;
  for (;;) {
    auto line = reader->next_line();
    EXPECT_TRUE(line);
    if (!line || !*line) break;
    out.push_back((*line)->seq);
  }
  return out;
}

TEST(SessionsKill, AcknowledgedMessagesAndJournalsSurviveKillsMidTurn) {
  std::mt19937 rng(std::random_device{}());
  const unsigned seed = rng();
  SCOPED_TRACE("seed " + std::to_string(seed));
  rng.seed(seed);
  ::setenv("TESSARIN_MOCK_DELAY_MS", "5", 1);
  engine::testing::TempDir dir;
  std::map<std::string, std::set<std::string>> acknowledged;
  long turns_run = 0;
  for (int round = 0; turns_run < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Kill a random while after a random report: inside a turn, between
    // turns, or while one starts.
    const long kill_after = std::uniform_int_distribution<long>(1, 30)(rng);
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(rng));
    long reports = 0;
    const std::string tag = "r" + std::to_string(round);
    test::run_child_until({test::built_program("sessions_crash_child"), dir.path().string(), "40", tag}, [&](std::string_view text) {
      std::istringstream line{std::string(text)};
      std::string word, chat, id;
      if (!(line >> word >> chat >> id)) return false;
      if (word == "acked") acknowledged[chat].insert(id);
      if (word == "ended") ++turns_run;
      if (++reports != kill_after) return false;
      std::this_thread::sleep_for(delay);
      return true;
    });
    ASSERT_EQ(test::integrity_check(dir / "docs.sqlite3"), "ok");

    auto store = sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
    ASSERT_TRUE(store) << store.error().text();
    auto host = dochost::DocHost::create({.device_id = "check",
                                          .docs = *store,
                                          .edge = std::nullopt,
                                          .registry = nullptr,
                                          .standalone = 0,
                                          .executor = {},
                                          .clock = rt::system_clock()});
    for (const auto& [chat, ids] : acknowledged) {
      SCOPED_TRACE(chat);
      auto open = host->open_chat(chat);
      ASSERT_TRUE(open) << open.error().message();
      auto messages = (*open)->doc->read_messages();
      ASSERT_TRUE(messages);
      std::map<std::string, int> users;
      for (const auto& m : *messages)
        if (m.role == doc::MessageRole::User) ++users[m.id];
      for (const auto& id : ids) EXPECT_EQ(users[id], 1) << id;
      for (const auto& [id, count] : users) EXPECT_EQ(count, 1) << id;
      // Only the reply the kill cut may still stream: the next child's
      // recovery closed every earlier one.
      for (std::size_t i = 0; i + 1 < messages->size(); ++i)
        EXPECT_NE((*messages)[i].status, doc::MessageStatus::Streaming) << (*messages)[i].id;

      auto seqs = journal_seqs(dir.path(), chat);
      ASSERT_FALSE(seqs.empty());
      for (std::size_t i = 0; i + 1 < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i + 1] + 1);
      EXPECT_EQ(seqs.back(), 1u);
    }
    if (HasFailure()) break;
  }
  ::unsetenv("TESSARIN_MOCK_DELAY_MS");
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
