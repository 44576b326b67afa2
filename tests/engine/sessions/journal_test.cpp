// The runtime's events in the real run journals: in order, numbered, and
// read back for the agent session a chat last had.
#include <gtest/gtest.h>

#include "engine/sessions/journal_writer.hpp"
#include "engine/sessions/markers.hpp"
#include "engine/sessions/support.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

// These tests run mock turns through a session runtime that writes to real run journals on disk,
// then check what the journals and stop markers hold. Each test builds the runtime with
// sessions_with_journal(), drives turns with start(), and shuts the runtime down before it reads
// lines(). The journal service, documents, agent registry and limit store belong to the fixture
// and outlast any one runtime, so a second sessions_with_journal() acts as a fresh engine on the
// same data.
class Journal : public SessionsTest {
protected:
  std::shared_ptr<journal::RunJournals> journals_service = *journal::RunJournals::create(journals);

  // Replaces the fixture's `sessions`, so a test that calls it twice shuts the earlier runtime
  // down first. The writer is given the same journals_service that the options carry and lines()
  // reads.
  std::shared_ptr<Sessions> sessions_with_journal() {
    SessionsOptions options{.device_id = "dev-A",
                            .journal_dir = journals,
                            .journals = journals_service,
                            .run_gate = nullptr,
                            .scratch_root = dir / "scratch",
                            .env = env::Environment::from_process(),
                            .harnesses = harnesses,
                            .doc_host = host,
                            .limit_resumes = limits,
                            .mcp = std::nullopt,
                            .timings = {},
                            .executor = runtime.executor(),
                            .clock = clock,
                            .mirror_to_registry = true,
                            .journal = std::make_shared<JournalWriter>(journals_service, runtime.executor())};
    sessions = Sessions::create(std::move(options));
    return sessions;
  }

  // The chat's journal, oldest first.
  std::vector<journal::JournalLine> lines(std::string_view chat) {
    std::vector<journal::JournalLine> out;
    auto reader = journals_service->open_reader(chat);
    EXPECT_TRUE(reader);
    // next_line() has two ways to end the loop: a false result is an error and fails the test,
    // while an empty optional inside a good result is the journal's end.
    for (;;) {
      auto line = reader->next_line();
      EXPECT_TRUE(line);
      if (!line || !*line) break;
      // The reader hands out the newest line first, so inserting at the front turns the list
      // round.
      out.insert(out.begin(), std::move(**line));
    }
    return out;
  }
};

TEST_F(Journal, EventsAreJournalledInOrder) {
  use_session_mock();
  sessions_with_journal();
  start("chat-1", "first", "msg-1");
  start("chat-1", "second", "msg-2");
  finish(sessions->shut_down_all());

  auto all = lines("chat-1");
  ASSERT_GE(all.size(), 10u);
  // Numbers start at 1 and run on across both turns: all[0].seq is 1, and the second turn does not
  // start again.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].seq, i + 1);
  EXPECT_TRUE(std::holds_alternative<doc::event::SessionStarted>(all.front().event));
  std::size_t dones = 0;
  for (const auto& l : all) dones += std::holds_alternative<doc::event::Done>(l.event);
  EXPECT_EQ(dones, 2u);
}

// A new engine knows nothing of the chat's agent session but its journal:
// the next runtime resumes the session the journal names.
TEST_F(Journal, NextEngineResumesTheSessionTheJournalNames) {
  auto& mock = use_session_mock();
  sessions_with_journal();
  start("chat-1", "first", "msg-1");
  finish(sessions->shut_down_all());

  auto next_agent = std::make_shared<SessionMock>(clock);
  // The new agent takes the old one's place under the same kind, so its request list holds only
  // what the later runtimes send.
  harnesses->insert_ready(doc::HarnessKind::Mock, next_agent);
  sessions_with_journal();
  start("chat-1", "second", "msg-2");
  ASSERT_EQ(next_agent->requests.size(), 1u);
  EXPECT_EQ(next_agent->requests[0].resume, "mock-session-1");
  // Still one run on the first agent: the second message went to its replacement alone.
  EXPECT_EQ(mock.runs, 1);
  // In another folder, the session is not resumed.
  auto other = turn("chat-1", "third", "msg-3");
  other.request.cwd = dir.path().string();
  finish(sessions->shut_down_all());
  sessions_with_journal();
  start(other);
  ASSERT_EQ(next_agent->requests.size(), 2u);
  EXPECT_EQ(next_agent->requests[1].resume, std::nullopt);
}

// A Stop's marker goes once the journal has the turn's end.
TEST_F(Journal, StopMarkerGoesWithTheTurnsEnd) {
  use_session_mock();
  sessions_with_journal();
  start("chat-1", "/hold", "msg-1");
  sessions->request_stop("chat-1");
  // The marker is there as soon as request_stop() returns, before stop_chat_session() has ended
  // the turn.
  EXPECT_TRUE(marker("chat-1", stopped_ending));
  auto stopped = finish(sessions->stop_chat_session("chat-1"));
  ASSERT_TRUE(stopped);
  finish(sessions->shut_down_all());
  EXPECT_FALSE(marker("chat-1", stopped_ending));
  // lines() is oldest first, so back() is the last event written.
  EXPECT_TRUE(std::holds_alternative<doc::event::Done>(lines("chat-1").back().event));
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
