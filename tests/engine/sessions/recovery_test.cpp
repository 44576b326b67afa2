// What the next engine does with the runs this one left: a run cut by a
// crash or by the shutdown is resumed, a run the user stopped or whose
// reply had ended is not.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/sessions/markers.hpp"
#include "engine/sessions/support.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

using ::testing::ElementsAre;

class Recovery : public SessionsTest {
protected:
  // The state an engine killed in the middle of a turn leaves behind: the
  // user's message, the reply streaming, the run's resume marker, and a
  // stop marker when the user had asked for a Stop.
  void die_mid_turn(const std::string& chat, bool stop_asked, bool reply_begun = true) {
    auto opened = host->open_chat(chat);
    ASSERT_TRUE(opened);
    auto& doc = *(*opened)->doc;
    doc::SessionMessageEntry user;
    user.id = "msg-1";
    user.role = doc::MessageRole::User;
    user.created_at = clock.wall_ms();
    user.device_id = "dev-A";
    user.status = doc::MessageStatus::Complete;
    user.parts.push_back(doc::part::Text{"t0", "Explain the pipeline"});
    ASSERT_TRUE(doc.append_message(user));
    if (reply_begun) {
      auto reply = doc.begin_message("reply-1", "dev-A", clock.wall_ms());
      ASSERT_TRUE(reply);
      ASSERT_TRUE(doc::write_message_parts(*reply, {doc::part::Text{"t0", "Half an answer"}}));
    }
    auto req = request("Explain the pipeline");
    req.resume = "mock-session-7";
    write_resume_marker(journals, ResumeMarker{chat, "msg-1", doc::HarnessKind::Mock, clock.wall_ms(),
                                               to_session_start(req)});
    if (stop_asked) write_stop_marker(journals, chat);
    settle();
  }
  // The same kill later in the turn: the reply's messages (a steer splits
  // a reply in two) ended with these statuses, the marker still in place.
  void die_with_reply(const std::string& chat, const std::vector<doc::MessageStatus>& reply) {
    ASSERT_NO_FATAL_FAILURE(die_mid_turn(chat, false, !reply.empty()));
    auto opened = host->open_chat(chat);
    ASSERT_TRUE(opened);
    auto& doc = *(*opened)->doc;
    for (std::size_t i = 0; i < reply.size(); ++i) {
      auto handle = i == 0 ? doc.reopen_message(1, {doc::part::Text{"t0", "Half an answer"}})
                           : *doc.begin_message("reply-" + std::to_string(i + 1), "dev-A", clock.wall_ms());
      if (reply[i] != doc::MessageStatus::Streaming)
        ASSERT_TRUE(doc.finish_message(std::move(handle), {doc::part::Text{"t0", "An answer"}}, reply[i], clock));
    }
    settle();
  }
};

// Whether the message runs again is told by how its reply ended: only a
// reply that ended complete answered it.
TEST_F(Recovery, AMessageRunsAgainUnlessItsReplyEndedComplete) {
  using S = doc::MessageStatus;
  struct Case {
    const char* name;
    std::vector<S> reply;
    bool runs_again;
  } cases[] = {
      {"no reply yet", {}, true},
      {"reply streaming", {S::Streaming}, true},
      {"reply cut", {S::Aborted}, true},
      {"reply complete", {S::Complete}, false},
      {"split reply, its second part streaming", {S::Complete, S::Streaming}, true},
      {"split reply, both parts complete", {S::Complete, S::Complete}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& mock = use_session_mock();
    const std::string chat = std::string("chat-") + c.name;
    ASSERT_NO_FATAL_FAILURE(die_with_reply(chat, c.reply));
    make_sessions();
    EXPECT_EQ(sessions->recover_stale_sessions(), 1u);
    settle();
    EXPECT_EQ(mock.runs, c.runs_again ? 1 : 0);
    EXPECT_EQ(outcome(chat), TurnOutcomeStatus::Completed);
    EXPECT_FALSE(marker(chat, resume_ending));
    if (!c.runs_again)
      for (const auto& entry : transcript(chat)) EXPECT_FALSE(entry.starts_with("assistant:aborted")) << entry;
    finish(sessions->shut_down_all());
  }
}

TEST_F(Recovery, RunCutByACrashIsResumed) {
  auto& mock = use_session_mock();
  die_mid_turn("chat-1", false);
  make_sessions();
  EXPECT_EQ(sessions->recover_stale_sessions(), 1u);
  settle();

  EXPECT_EQ(mock.runs, 1);
  ASSERT_EQ(mock.requests.size(), 1u);
  EXPECT_EQ(mock.requests[0].prompt, "Explain the pipeline");
  EXPECT_EQ(mock.requests[0].resume, "mock-session-7");
  auto list = transcript("chat-1");
  ASSERT_EQ(list.size(), 3u);  // the message once, the cut reply closed, the new reply
  EXPECT_EQ(list[0], "user:complete:text=Explain the pipeline");
  EXPECT_EQ(list[1], "assistant:aborted:text=Half an answer,error=Run interrupted: the engine stopped before the "
                     "turn finished.");
  EXPECT_EQ(list[2], "assistant:complete:text,tool,tool,text");
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Completed);
  EXPECT_FALSE(marker("chat-1", resume_ending));
}

TEST_F(Recovery, RunTheUserStoppedIsNotResumed) {
  auto& mock = use_session_mock();
  die_mid_turn("chat-1", true);
  make_sessions();
  EXPECT_EQ(sessions->recover_stale_sessions(), 1u);
  settle();

  EXPECT_EQ(mock.runs, 0);
  EXPECT_EQ(transcript("chat-1").size(), 2u);
  EXPECT_TRUE(transcript("chat-1")[1].starts_with("assistant:aborted:")) << transcript("chat-1")[1];
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Interrupted);
  EXPECT_FALSE(marker("chat-1", resume_ending));
  EXPECT_FALSE(marker("chat-1", stopped_ending));
  EXPECT_EQ(journal->tags("chat-1"), std::vector<std::string>{"done"});
  // A second recovery finds nothing.
  EXPECT_EQ(sessions->recover_stale_sessions(), 0u);
}

// The open logs a recovery that could not look and goes on; a journals
// folder not made yet holds nothing to recover.
TEST_F(Recovery, AJournalsFolderThatCannotBeReadFailsTheRecoveryWithItsError) {
  std::filesystem::remove_all(journals);
  { std::ofstream(journals) << "not a folder"; }
  make_sessions();
  auto recovered = sessions->recover_stale_sessions();
  ASSERT_FALSE(recovered);
  EXPECT_NE(recovered.error().chain_text().find("reading the resume markers in " + journals.string()), std::string::npos)
      << recovered.error().chain_text();
  std::filesystem::remove(journals);
  EXPECT_EQ(sessions->recover_stale_sessions(), 0u);
}

// The markers are the data folder's, the chats their workspace's: a start
// in another workspace takes up only the runs of the chats its registry
// holds and leaves the others' untouched, which a later recovery, once the
// registry holds them, takes up; a chat that runs by then is left alone.
TEST_F(Recovery, ARunCutInAChatOfAnotherWorkspaceWaitsUntilTheEngineIsInIt) {
  auto rows = std::make_shared<FakeRegistry>();
  rows->rows["chat-here"] = ChatRunRow{};
  session_registry = rows;
  auto& mock = use_session_mock();
  ASSERT_NO_FATAL_FAILURE(die_mid_turn("chat-here", false));
  ASSERT_NO_FATAL_FAILURE(die_mid_turn("chat-there", false));
  make_sessions();
  EXPECT_EQ(sessions->recover_stale_sessions(), 1u);
  settle();
  EXPECT_EQ(mock.runs, 1);
  EXPECT_FALSE(marker("chat-here", resume_ending));
  EXPECT_TRUE(marker("chat-there", resume_ending));
  EXPECT_THAT(transcript("chat-there"), ElementsAre("user:complete:text=Explain the pipeline",
                                                    "assistant:streaming:text=Half an answer"));
  for (const auto& put : rows->puts) EXPECT_NE(put.chat_id, "chat-there");
  EXPECT_TRUE(rows->last_messages.empty() || rows->last_messages.front().first != "chat-there");

  // The switch: the registry holds the other chats now.
  rows->rows.erase("chat-here");
  rows->rows["chat-there"] = ChatRunRow{};
  rows->rows["chat-running"] = ChatRunRow{};
  start("chat-running", "/hold", "msg-9");
  ASSERT_TRUE(marker("chat-running", resume_ending));
  EXPECT_EQ(sessions->resume_interrupted_runs(), 1u);
  settle();
  EXPECT_EQ(mock.runs, 3) << "chat-here's resume, chat-running's turn, chat-there's resume";
  EXPECT_FALSE(marker("chat-there", resume_ending));
  EXPECT_EQ(outcome("chat-there"), TurnOutcomeStatus::Completed);
  EXPECT_TRUE(sessions->is_turn_running("chat-running"));
  EXPECT_THAT(transcript("chat-running"), ElementsAre("user:complete:text=/hold", "assistant:streaming:text=holding"));
  finish(sessions->shut_down_all());
}

// The shutdown marks the running turn; the next engine resumes it.
TEST_F(Recovery, RunCutByTheShutdownIsResumedByTheNextEngine) {
  auto& mock = use_session_mock();
  make_sessions();
  start("chat-1", "/hold", "msg-1");
  finish(sessions->shut_down_all());
  EXPECT_EQ(mock.alive, 0);
  EXPECT_TRUE(marker("chat-1", resume_ending));
  EXPECT_TRUE(marker("chat-1", shutdown_ending));
  EXPECT_THAT(transcript("chat-1"),
              ElementsAre("user:complete:text=/hold",
                          "assistant:aborted:text=holding,error=Run interrupted by engine shutdown"));

  // The next engine, over the same folders.
  auto next_agent = std::make_shared<SessionMock>(clock);
  harnesses->insert_ready(doc::HarnessKind::Mock, next_agent);
  make_sessions();
  EXPECT_EQ(sessions->recover_stale_sessions(), 1u);
  settle();
  EXPECT_EQ(next_agent->runs, 1);
  EXPECT_EQ(next_agent->requests[0].prompt, "/hold");
  EXPECT_EQ(next_agent->requests[0].resume, "mock-session-1");
  EXPECT_FALSE(marker("chat-1", shutdown_ending));
  EXPECT_EQ(status("chat-1"), SessionStatus::Working);
  EXPECT_EQ(transcript("chat-1").size(), 3u);
}

TEST_F(Recovery, StoppedChatIsNotMarkedForResume) {
  use_session_mock();
  make_sessions();
  start("chat-1", "/hold", "msg-1");
  sessions->request_stop("chat-1");
  EXPECT_TRUE(marker("chat-1", stopped_ending));
  finish(sessions->shut_down_all());
  EXPECT_FALSE(marker("chat-1", shutdown_ending));
  EXPECT_FALSE(marker("chat-1", resume_ending));
}

// A synced engine that stops because its user signed out leaves nothing of
// that user's to run: the cut turn ends as a stopped one (its stop marker
// goes with its done event), not marked for a resume, and the waiting
// usage-limit resumes are dropped from their file too.
TEST_F(Recovery, ASignedOutShutdownResumesNothing) {
  auto& mock = use_session_mock();
  LimitResumeRecord waiting;
  waiting.message_id = "m-limit";
  waiting.harness = doc::HarnessKind::Mock;
  waiting.stopped_at = proto::UtcTime{Timestamp(std::chrono::milliseconds(clock.wall_ms()))};
  waiting.resets_at = proto::UtcTime{Timestamp(std::chrono::milliseconds(clock.wall_ms() + 3'600'000))};
  limits->put("chat-2", waiting);
  make_sessions();
  start("chat-1", "/hold", "msg-1");
  finish(sessions->shut_down_all(false));
  EXPECT_EQ(mock.alive, 0);
  // Ended as a stopped turn: no marker of a run to resume is left.
  EXPECT_FALSE(marker("chat-1", shutdown_ending));
  EXPECT_FALSE(marker("chat-1", resume_ending));
  EXPECT_THAT(transcript("chat-1"), ElementsAre("user:complete:text=/hold", "assistant:aborted:text=holding"));
  EXPECT_TRUE(limits->entries().empty());
  EXPECT_TRUE(LimitResumes::load(dir / "limit-resumes.json")->entries().empty()) << "dropped from the file too";

  // The next engine, over the same folders, runs nothing again.
  auto next_agent = std::make_shared<SessionMock>(clock);
  harnesses->insert_ready(doc::HarnessKind::Mock, next_agent);
  limits = LimitResumes::load(dir / "limit-resumes.json");
  make_sessions();
  EXPECT_EQ(sessions->recover_stale_sessions(), 0u);
  settle();
  EXPECT_EQ(next_agent->runs, 0);
}

// The shutdown's last word on the statuses: after every runtime has ended,
// the table's records are published in chat order and mirrored into the
// registry rows of the chats that have one (a chat without a row gets none).
TEST_F(Recovery, TheShutdownWritesTheFinalSessionList) {
  auto rows = std::make_shared<FakeRegistry>();
  rows->rows["chat-1"] = ChatRunRow{};
  session_registry = rows;
  use_session_mock();
  make_sessions();
  start("chat-2", "/hold", "msg-2");
  start("chat-1", "/hold", "msg-1");
  auto published = sessions->watch_statuses();
  finish(sessions->shut_down_all());

  auto list = published.get();
  ASSERT_TRUE(list);
  std::vector<std::string> chats;
  for (const auto& r : *list) chats.push_back(r.chat_id);
  EXPECT_EQ(chats, (std::vector<std::string>{"chat-1", "chat-2"}));
  ASSERT_FALSE(rows->puts.empty());
  EXPECT_EQ(rows->puts.back(), list->front()) << "the last row written is chat-1's final record";
  EXPECT_EQ(rows->puts.back().status, SessionStatus::Idle);
}

// A turn's end takes its marker's name away at once and deletes the file on
// the blocking pool: the next engine finds no marker, a marker placed under
// the name meanwhile stays, and no file is left behind.
TEST_F(Recovery, AMarkerRemovedAsideIsGoneAtOnceAndLeavesNoFile) {
  const auto place = [&] {
    write_resume_marker(journals, ResumeMarker{"chat-1", "msg-1", doc::HarnessKind::Mock, clock.wall_ms(),
                                               to_session_start(request("p"))});
  };
  place();
  const auto folder = marker_path(journals, "chat-1", resume_ending).parent_path();
  remove_marker_aside(runtime.executor(), journals, "chat-1", resume_ending);
  EXPECT_FALSE(marker("chat-1", resume_ending));
  EXPECT_TRUE(read_resume_markers(journals).empty());
  place();
  remove_marker_aside(runtime.executor(), journals, "chat-1", stopped_ending);  // none there
  settle();
  EXPECT_TRUE(marker("chat-1", resume_ending));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
  EXPECT_THAT(left, ElementsAre(marker_path(journals, "chat-1", resume_ending).filename().string()));
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
