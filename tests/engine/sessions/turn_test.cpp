// A chat's turns through the mock agent: the events land in the chat
// document, the journal and the status; a runtime parks between turns and
// takes the next one; an error turn; the quiet-time close; idle runtimes end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/json/codec.hpp"
#include "engine/sessions/markers.hpp"
#include "engine/uploads/generated_image.hpp"
#include "engine/uploads/upload_store.hpp"
#include "engine/sessions/support.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

using ::testing::ElementsAre;
using engine::testing::read_text;
using engine::testing::write_text;

class Turns : public SessionsTest {};

TEST_F(Turns, MockTurnLandsInTheChatTheJournalAndTheStatus) {
  use_mock();
  make_sessions();
  auto statuses = sessions->watch_statuses();

  auto runtime = start("chat-1", "Explain the pipeline", "msg-1");
  ASSERT_FALSE(runtime.empty());
  ASSERT_FALSE(runtime.starts_with("error")) << runtime;

  EXPECT_THAT(transcript("chat-1"),
              ElementsAre("user:complete:text=Explain the pipeline", "assistant:complete:text,tool,tool,text"));
  auto tags = journal->tags("chat-1");
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.back(), "done");
  EXPECT_EQ(status("chat-1"), SessionStatus::Idle);
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Completed);
  EXPECT_TRUE(statuses.has_changed());
  // The mock ends its run with its turn: nothing is parked, nothing left
  // to resume.
  EXPECT_FALSE(sessions->has_runtime("chat-1"));
  EXPECT_FALSE(marker("chat-1", resume_ending));
  EXPECT_FALSE(marker("chat-1", stopped_ending));
}

// An image the agent generates is copied into the uploads before the chat
// names it; one from outside the agents' image folder stays as reported.
TEST_F(Turns, GeneratedImagesAreTakenIntoTheUploads) {
  const auto images = dir / "codex" / "generated_images";
  std::filesystem::create_directories(images);
  auto store = std::make_shared<uploads::UploadStore>(dir / "uploads", std::nullopt);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'x');
  write_text(images / "a.png", png);
  write_text(dir / "elsewhere.png", png);
  use_session_mock();
  image_intake = [&](const doc::event::GeneratedImage& reported, std::string_view key)
      -> Result<doc::event::GeneratedImage> {
    auto stored = uploads::import_generated_image(reported.path, images, key, *store);
    if (!stored) return std::unexpected(stored.error());
    return doc::event::GeneratedImage{reported.id, stored->path, stored->name, stored->mime_type};
  };
  make_sessions();
  auto image_of = [&](std::string_view chat) {
    for (const auto& m : messages(chat))
      for (const auto& p : m.parts)
        if (const auto* image = std::get_if<doc::part::Image>(&p)) return *image;
    return doc::part::Image{};
  };

  ASSERT_FALSE(start("chat-1", "/image " + (images / "a.png").string()).starts_with("error"));
  settle();
  EXPECT_THAT(transcript("chat-1"), ElementsAre("user:complete:text", "assistant:complete:part,text=drawn"));
  auto taken = image_of("chat-1");
  EXPECT_EQ(std::filesystem::path(taken.path).parent_path(), std::filesystem::canonical(dir / "uploads"));
  EXPECT_EQ(taken.name, "generated.png");
  EXPECT_EQ(read_text(taken.path), png);

  const auto outside = (dir / "elsewhere.png").string();
  ASSERT_FALSE(start("chat-2", "/image " + outside).starts_with("error"));
  settle();
  EXPECT_EQ(image_of("chat-2").path, outside);
  EXPECT_EQ(transcript("chat-2").back(), "assistant:complete:part,text=drawn");
}

// A Cloud device's managed Codex home is where Codex runs keep their login;
// no other agent is given it.
TEST_F(Turns, CodexRunsAreStartedWithTheManagedCodexHome) {
  codex_home = dir / "data" / "codex-home";
  auto& codex = use_session_mock(doc::HarnessKind::Codex);
  use_session_mock();
  make_sessions();
  struct Case {
    const char* chat;
    doc::HarnessKind kind;
    SessionMock& agent;
    std::optional<std::string> home;
  };
  for (const auto& c : {Case{"chat-codex", doc::HarnessKind::Codex, codex, codex_home->string()},
                        Case{"chat-mock", doc::HarnessKind::Mock, *agent, std::nullopt}}) {
    SCOPED_TRACE(c.chat);
    auto t = turn(c.chat, "hello", "msg-1");
    t.kind = c.kind;
    t.request.harness = c.kind;
    ASSERT_FALSE(start(std::move(t)).starts_with("error"));
    settle();
    ASSERT_EQ(c.agent.requests.size(), 1u);
    auto it = c.agent.requests.back().env.find("CODEX_HOME");
    EXPECT_EQ(it == c.agent.requests.back().env.end() ? std::nullopt : std::optional<std::string>(it->second), c.home);
  }
}

TEST_F(Turns, ErrorTurnEndsErroredWithItsErrorPart) {
  use_mock();
  make_sessions();
  start("chat-1", "/error the build is on fire", "msg-1");
  EXPECT_THAT(transcript("chat-1"), ElementsAre("user:complete:text=/error the build is on fire",
                                                "assistant:complete:error=the build is on fire"));
  EXPECT_EQ(status("chat-1"), SessionStatus::Errored);
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Errored);
}

TEST_F(Turns, UserMessageIsWrittenOncePerId) {
  use_mock();
  make_sessions();
  start("chat-1", "hello", "msg-1");
  start("chat-1", "hello", "msg-1");
  auto list = messages("chat-1");
  ASSERT_EQ(list.size(), 3u);  // one user message, two replies
  EXPECT_EQ(list[0].id, "msg-1");
  EXPECT_EQ(list[1].role, doc::MessageRole::Assistant);
  EXPECT_EQ(list[2].role, doc::MessageRole::Assistant);
}

TEST_F(Turns, ParkedRuntimeTakesTheNextMessage) {
  auto& mock = use_session_mock();
  make_sessions();
  auto first = start("chat-1", "first", "msg-1");
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(sessions->has_runtime("chat-1"));
  EXPECT_EQ(status("chat-1"), SessionStatus::Idle);

  auto second = start("chat-1", "second", "msg-2");
  EXPECT_EQ(second, first);
  EXPECT_EQ(mock.runs, 1);
  ASSERT_EQ(mock.inputs.size(), 1u);
  EXPECT_EQ(mock.inputs[0].text, "second");
  EXPECT_FALSE(mock.inputs[0].replacement.has_value());
  auto list = transcript("chat-1");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2], "user:complete:text=second");
  EXPECT_EQ(list[3], "assistant:complete:text,tool,tool,text");
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Completed);
  // The agent's own session is known for the next runtime.
  auto provider = sessions->provider_session("chat-1");
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->session_id, "mock-session-1");
}

// A message about to be written for a start is named by the resume marker
// first while no turn runs (no runtime, a parked one); a running turn's
// marker stays its own, and a start that dispatched nothing takes the
// marker back.
TEST_F(Turns, AStartMarksItsMessageBeforeItIsWrittenWhileNoTurnRuns) {
  use_session_mock();
  make_sessions();
  auto marked = [&]() -> std::string {
    auto all = read_resume_markers(journals);
    return all.empty() ? "none" : all.front().message_id;
  };
  const auto kind = doc::HarnessKind::Mock;

  EXPECT_FALSE(sessions->mark_turn_start("chat-1", "", kind, request("no id")));
  EXPECT_EQ(marked(), "none");
  EXPECT_TRUE(sessions->mark_turn_start("chat-1", "msg-0", kind, request("no runtime")));
  EXPECT_EQ(marked(), "msg-0");
  // The start of that message takes the mark over, once; another's does not.
  EXPECT_FALSE(sessions->take_turn_start_mark("chat-1", "msg-9"));
  EXPECT_TRUE(sessions->take_turn_start_mark("chat-1", "msg-0"));
  EXPECT_FALSE(sessions->take_turn_start_mark("chat-1", "msg-0"));
  sessions->unmark_turn_start("chat-1");
  EXPECT_EQ(marked(), "none");

  start("chat-1", "first", "msg-1");
  ASSERT_TRUE(sessions->has_runtime("chat-1"));  // parked
  EXPECT_EQ(marked(), "none");
  EXPECT_TRUE(sessions->mark_turn_start("chat-1", "msg-2", kind, request("parked")));
  EXPECT_EQ(marked(), "msg-2");
  sessions->unmark_turn_start("chat-1");
  EXPECT_EQ(marked(), "none");

  start("chat-1", "/hold", "msg-3");
  EXPECT_EQ(marked(), "msg-3");
  EXPECT_FALSE(sessions->mark_turn_start("chat-1", "msg-4", kind, request("while a turn runs")));
  sessions->unmark_turn_start("chat-1");
  EXPECT_EQ(marked(), "msg-3");
}

TEST_F(Turns, ParkedRuntimeEndsAfterTheIdleLimit) {
  auto& mock = use_session_mock();
  SessionTimings timings;
  timings.session_idle = LimitSetting{true, std::chrono::milliseconds(60'000)};
  make_sessions(timings);
  start("chat-1", "first", "msg-1");
  advance(59s);
  EXPECT_TRUE(sessions->has_runtime("chat-1"));
  advance(2s);
  EXPECT_FALSE(sessions->has_runtime("chat-1"));
  EXPECT_EQ(mock.alive, 0);
  // The next message starts a new runtime that resumes the agent's session.
  auto again = start("chat-1", "again", "msg-2");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(mock.runs, 2);
  EXPECT_EQ(mock.requests.back().resume, "mock-session-1");
}

// A runtime counts as its chat's writer from its start, parked too, until
// it ends: what holds a chat back for its writers waits for no ended one.
TEST_F(Turns, ARuntimeCountsAsItsChatsWriterUntilItEnds) {
  use_session_mock();
  make_sessions();
  start("chat-1", "first", "msg-1");
  auto chat = host->open_chat("chat-1");
  ASSERT_TRUE(chat);
  EXPECT_TRUE(sessions->has_runtime("chat-1"));  // parked
  EXPECT_EQ((*chat)->writer_count.load(), 1u);
  EXPECT_EQ(finish(sessions->shut_down_runtime("chat-1")), ShutDown::Ended);
  EXPECT_EQ((*chat)->writer_count.load(), 0u);
}

// The resume marker names the agent's session once the agent reports it; a
// run that resumed the session the marker names leaves the file alone.
TEST_F(Turns, TheResumeMarkerIsWrittenAgainOnlyForANewAgentSession) {
  auto& mock = use_session_mock();
  mock.session_report_after = 1s;
  mock.keeps_resumed_session = true;
  make_sessions();
  auto marked = [&]() -> std::optional<ResumeMarker> {
    auto all = read_resume_markers(journals);
    if (all.empty()) return std::nullopt;
    return all.front();
  };
  auto inode = [&] {
    struct stat st{};
    ::stat(marker_path(journals, "chat-1", resume_ending).c_str(), &st);
    return st.st_ino;
  };

  start("chat-1", "/hold", "msg-1");
  ASSERT_TRUE(marked());
  EXPECT_FALSE(marked()->request.resume);
  advance(1s);  // the new session is reported: the marker names it
  ASSERT_TRUE(marked());
  EXPECT_EQ(marked()->request.resume, "mock-session-1");
  ASSERT_TRUE(*finish(sessions->stop_chat_session("chat-1")));
  EXPECT_FALSE(marked());

  start("chat-1", "/hold", "msg-2");
  ASSERT_EQ(mock.requests.back().resume, "mock-session-1");
  ASSERT_TRUE(marked());
  EXPECT_EQ(marked()->message_id, "msg-2");
  EXPECT_EQ(marked()->request.resume, "mock-session-1");
  const auto first_write = inode();
  advance(1s);  // the same session is reported
  EXPECT_EQ(sessions->provider_session("chat-1")->session_id, "mock-session-1");
  EXPECT_EQ(inode(), first_write);
  EXPECT_EQ(marked()->message_id, "msg-2");
}

// The marker put in place before the message stood in the chat is the
// first turn's own while it still stands there: the reply does not wait for
// a second write of it. One removed or replaced meanwhile (another
// runtime's end takes its marker away) is written again for the message.
TEST_F(Turns, TheFirstTurnKeepsTheStartsMarkerOnlyWhileItStands) {
  struct Case {
    const char* name;
    void (*meanwhile)(const std::filesystem::path& marker, const std::string& chat);
    bool kept;
  };
  const Case cases[] = {
      {"untouched", [](const std::filesystem::path&, const std::string&) {}, true},
      {"removed", [](const std::filesystem::path& marker, const std::string&) { std::filesystem::remove(marker); },
       false},
      {"replaced",
       [](const std::filesystem::path& marker, const std::string& chat) {
         ResumeMarker other{chat, "msg-other", doc::HarnessKind::Mock, 1, {}};
         ASSERT_TRUE(fs::write_file_atomic(marker, json::write(other)));
       },
       false},
  };
  // The agent reports its session later (a new session is a marker's
  // rewrite of its own).
  use_session_mock().session_report_after = 1s;
  make_sessions();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "chat-" + std::to_string(++n);
    const std::string message = "msg-" + std::to_string(n);
    const auto path = marker_path(journals, chat, resume_ending);
    auto inode = [&] {
      struct stat st{};
      return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    ASSERT_TRUE(sessions->mark_turn_start(chat, message, doc::HarnessKind::Mock, request("/hold")));
    const auto placed = inode();
    ASSERT_NE(placed, 0u);
    c.meanwhile(path, chat);
    ASSERT_FALSE(start(chat, "/hold", message).empty());
    auto all = read_resume_markers(journals);
    auto mine = std::find_if(all.begin(), all.end(), [&](const ResumeMarker& m) { return m.chat_id == chat; });
    ASSERT_NE(mine, all.end());
    EXPECT_EQ(mine->message_id, message);
    if (c.kept) {
      EXPECT_EQ(inode(), placed);
    }
    advance(1s);
    ASSERT_TRUE(*finish(sessions->stop_chat_session(chat)));
    EXPECT_FALSE(marker(chat, resume_ending));
  }
}

TEST_F(Turns, QuietTurnIsClosedButAnOpenToolKeepsItOpen) {
  use_session_mock();
  make_sessions();
  start("chat-quiet", "/quiet", "msg-1");
  start("chat-tool", "/tool", "msg-2");
  EXPECT_EQ(status("chat-quiet"), SessionStatus::Working);
  advance(119s);
  EXPECT_EQ(status("chat-quiet"), SessionStatus::Working);
  advance(2s);
  EXPECT_EQ(status("chat-quiet"), SessionStatus::Idle);
  EXPECT_EQ(outcome("chat-quiet"), TurnOutcomeStatus::Completed);
  EXPECT_THAT(transcript("chat-quiet"), ElementsAre("user:complete:text=/quiet", "assistant:complete:text=thinking quietly"));
  EXPECT_EQ(journal->tags("chat-quiet").back(), "done");
  // Parked, not ended.
  EXPECT_TRUE(sessions->has_runtime("chat-quiet"));
  // A tool still running is no quiet turn.
  advance(600s);
  EXPECT_EQ(status("chat-tool"), SessionStatus::Working);
  EXPECT_THAT(transcript("chat-tool"), ElementsAre("user:complete:text=/tool", "assistant:streaming:tool(open)"));
}

TEST_F(Turns, QuietCloseFollowsItsVariable) {
  use_session_mock();
  SessionTimings timings;
  timings.turn_quiesce = LimitSetting{true, std::chrono::milliseconds(5'000)};
  make_sessions(timings);
  start("chat-1", "/quiet", "msg-1");
  advance(6s);
  EXPECT_EQ(status("chat-1"), SessionStatus::Idle);

  timings.turn_quiesce = LimitSetting{true, std::nullopt};  // "0": no limit
  EXPECT_EQ(timings.quiet_limit(false, false), std::nullopt);
  EXPECT_EQ(SessionTimings{}.quiet_limit(false, false), default_quiet_limit);
  EXPECT_EQ(SessionTimings{}.quiet_limit(true, false), std::nullopt);
  EXPECT_EQ(SessionTimings{}.quiet_limit(true, true), default_quiet_limit);
}

TEST(SessionTimingsEnv, ReadsWholeMillisecondsOnly) {
  struct Case {
    const char* value;
    bool given;
    std::optional<std::chrono::milliseconds> limit;
  };
  for (const auto& c : {Case{"2500", true, std::chrono::milliseconds(2500)}, Case{"0", true, std::nullopt},
                        Case{"", false, std::nullopt}, Case{"-5", false, std::nullopt},
                        Case{"12s", false, std::nullopt}, Case{"+5", false, std::nullopt}}) {
    auto t = SessionTimings::from_env(env::Environment::from({{"TESSARIN_SESSION_IDLE_MS", c.value}}));
    EXPECT_EQ(t.session_idle.given, c.given) << c.value;
    EXPECT_EQ(t.session_idle.limit, c.limit) << c.value;
  }
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
