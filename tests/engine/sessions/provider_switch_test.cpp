// A chat that changes agent between turns: the marker and the session record
// the switch leaves in the chat document, the conversation carried to the
// agent that takes over (and to the one that comes back), the cases where no
// marker is written, failed writes that only log, a chat's changed config
// reaching its next turn, and a kind without an adapter whose turn ends
// errored with the registry's reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/sessions/carried_context.hpp"
#include "engine/sessions/provider_switch.hpp"
#include "engine/sessions/support.hpp"
#include "engine/sessions/transcript.hpp"
#include "support/log_capture.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using doc::HarnessKind;
using doc::MessageRole;

doc::SessionMessageEntry message(std::string id, MessageRole role, std::vector<doc::MessagePart> parts = {}) {
  doc::SessionMessageEntry m;
  m.id = std::move(id);
  m.role = role;
  m.created_at = 1;
  m.device_id = "dev-A";
  m.status = doc::MessageStatus::Complete;
  m.parts = std::move(parts);
  return m;
}
doc::SessionMessageEntry said(std::string id, MessageRole role, std::string text) {
  return message(std::move(id), role, {doc::part::Text{"t0", std::move(text)}});
}
doc::SessionMessageEntry marker(std::string id, std::string from, std::string to) {
  return message(id, MessageRole::System, {doc::part::Switch{id, from, to, from, to}});
}
doc::SessionMessageEntry forked(std::string id) {
  return message(id, MessageRole::System, {doc::part::Fork{id, "chat-0", "Origin"}});
}

const doc::part::Switch* switch_of(const doc::SessionMessageEntry& m) {
  for (const auto& p : m.parts)
    if (const auto* s = std::get_if<doc::part::Switch>(&p)) return s;
  return nullptr;
}

class ProviderSwitchTurns : public SessionsTest {
protected:
  std::shared_ptr<FakeRegistry> rows = std::make_shared<FakeRegistry>();

  TurnStart turn_of(HarnessKind kind, std::string prompt, std::string message_id,
                    std::string chat = "chat-1") const {
    auto t = turn(std::move(chat), std::move(prompt), std::move(message_id));
    t.kind = kind;
    t.request.harness = kind;
    return t;
  }
  doc::ChatDoc& chat_doc() { return *(*host->open_chat("chat-1"))->doc; }
  // The chat's messages as role and, for a marker, "from>to".
  std::vector<std::string> shape() {
    std::vector<std::string> out;
    for (const auto& m : messages("chat-1")) {
      std::string line(doc::message_role_name(m.role));
      if (const auto* s = switch_of(m)) line += ":" + s->from_harness.value_or("") + ">" + s->to_harness.value_or("");
      out.push_back(std::move(line));
    }
    return out;
  }
};

// Mock to Codex and back: each change writes one marker before the message
// the new agent answers, the first one records the mock's session, the
// agent taking over gets the conversation it never saw, the one coming back
// resumes its session and gets only what it missed, and a further message
// to the same agent carries nothing.
TEST_F(ProviderSwitchTurns, SwitchingAwayAndBackMarksCarriesAndResumes) {
  auto& mock = use_session_mock(HarnessKind::Mock);
  auto& codex = use_session_mock(HarnessKind::Codex);
  make_sessions();

  ASSERT_FALSE(start(turn_of(HarnessKind::Mock, "hello there", "msg-1")).starts_with("error"));
  ASSERT_EQ(mock.requests.size(), 1u);
  EXPECT_EQ(mock.requests[0].prompt, "hello there");
  EXPECT_FALSE(chat_doc().provider_switched());
  const auto first_reply = messages("chat-1").back().id;

  // The command path writes the user's message before the turn starts.
  ASSERT_TRUE(user_message_if_new(chat_doc(), "msg-2", "now you, codex", 2, "dev-A"));
  ASSERT_FALSE(start(turn_of(HarnessKind::Codex, "now you, codex", "msg-2")).starts_with("error"));
  ASSERT_EQ(shape(), (std::vector<std::string>{"user", "assistant", "system:mock>codex", "user", "assistant"}));
  auto list = messages("chat-1");
  const auto& mark = list[2];
  EXPECT_THAT(mark.id, ::testing::StartsWith("switch:"));
  EXPECT_EQ(switch_of(mark)->id, mark.id);
  EXPECT_EQ(switch_of(mark)->from, "mock");  // the bench's registry lists no kind: wire names
  EXPECT_EQ(mark.status, doc::MessageStatus::Complete);
  EXPECT_EQ(mark.device_id, "dev-A");
  EXPECT_TRUE(chat_doc().provider_switched());
  auto sessions_meta = chat_doc().provider_sessions();
  ASSERT_EQ(sessions_meta.size(), 1u);
  EXPECT_EQ(sessions_meta.at("mock"), (doc::ProviderSessionMark{"mock-session-1", work.string(), first_reply}));

  ASSERT_EQ(codex.requests.size(), 1u);
  const auto& taken_over = codex.requests[0].prompt;
  EXPECT_THAT(taken_over, ::testing::StartsWith("This conversation was started with a different AI provider"));
  EXPECT_THAT(taken_over, HasSubstr("User: hello there"));
  EXPECT_THAT(taken_over, HasSubstr("Assistant (mock): "));
  EXPECT_THAT(taken_over, ::testing::EndsWith("\n\nnow you, codex"));
  EXPECT_FALSE(codex.requests[0].resume.has_value());

  ASSERT_FALSE(start(turn_of(HarnessKind::Mock, "back to mock", "msg-3")).starts_with("error"));
  EXPECT_EQ(shape(), (std::vector<std::string>{"user", "assistant", "system:mock>codex", "user", "assistant",
                                               "system:codex>mock", "user", "assistant"}));
  // Recorded only before the first switch.
  EXPECT_EQ(chat_doc().provider_sessions().size(), 1u);
  ASSERT_EQ(mock.requests.size(), 2u);
  EXPECT_EQ(mock.requests[1].resume, "mock-session-1");
  const auto& returned = mock.requests[1].prompt;
  EXPECT_THAT(returned, ::testing::StartsWith("While you were away, this conversation continued"));
  EXPECT_THAT(returned, HasSubstr("User: now you, codex"));
  EXPECT_THAT(returned, HasSubstr("Assistant (codex): "));
  EXPECT_THAT(returned, Not(HasSubstr("hello there")));
  EXPECT_THAT(returned, ::testing::EndsWith("\n\nback to mock"));

  // The parked runtime takes the next message as it is.
  ASSERT_FALSE(start(turn_of(HarnessKind::Mock, "and more", "msg-4")).starts_with("error"));
  ASSERT_EQ(mock.inputs.size(), 1u);
  EXPECT_EQ(mock.inputs[0].text, "and more");
  EXPECT_EQ(shape().size(), 10u);
}

// After a switch whose first prompt is a slash command (which carries
// nothing), the next message carries the conversation once: steered into the
// running turn, or sent to the parked agent.
TEST_F(ProviderSwitchTurns, AfterASlashCommandTheNextMessageCarriesTheConversationOnce) {
  use_session_mock(HarnessKind::Mock);
  auto& codex = use_session_mock(HarnessKind::Codex);
  make_sessions();
  auto to_codex_with = [&](const std::string& chat, const std::string& command) {
    ASSERT_FALSE(start(turn_of(HarnessKind::Mock, "hello there", "msg-1", chat)).starts_with("error"));
    ASSERT_FALSE(start(turn_of(HarnessKind::Codex, command, "msg-2", chat)).starts_with("error"));
    EXPECT_EQ(codex.requests.back().prompt, command);
  };
  auto carried = [](const std::string& text, std::string_view message) {
    EXPECT_THAT(text, ::testing::StartsWith("This conversation was started"));
    EXPECT_THAT(text, HasSubstr("User: hello there"));
    EXPECT_THAT(text, ::testing::EndsWith("\n\n" + std::string(message)));
  };

  // Steered into the running turn.
  ASSERT_NO_FATAL_FAILURE(to_codex_with("chat-s", "/hold"));
  auto steered = finish(sessions->steer_turn({"chat-s", "look here", "msg-3", 0}));
  ASSERT_TRUE(steered);
  EXPECT_EQ(*steered, SteerOutcome::Delivered);
  settle();
  ASSERT_EQ(codex.inputs.size(), 1u);
  carried(codex.inputs[0].text, "look here");
  ASSERT_FALSE(start(turn_of(HarnessKind::Codex, "and then", "msg-4", "chat-s")).starts_with("error"));
  ASSERT_EQ(codex.inputs.size(), 2u);
  EXPECT_EQ(codex.inputs[1].text, "and then");

  // Sent to the parked agent.
  ASSERT_NO_FATAL_FAILURE(to_codex_with("chat-p", "/status"));
  ASSERT_FALSE(start(turn_of(HarnessKind::Codex, "a question", "msg-3", "chat-p")).starts_with("error"));
  EXPECT_EQ(codex.runs, 2);
  ASSERT_EQ(codex.inputs.size(), 3u);
  carried(codex.inputs[2].text, "a question");
  ASSERT_FALSE(start(turn_of(HarnessKind::Codex, "more", "msg-4", "chat-p")).starts_with("error"));
  ASSERT_EQ(codex.inputs.size(), 4u);
  EXPECT_EQ(codex.inputs[3].text, "more");
}

// A kind this build has no adapter for: the turn ends errored in the chat
// with the registry's reason, and the marker names the kinds the registry
// does not list by their wire names.
TEST_F(ProviderSwitchTurns, AKindWithoutAnAdapterEndsItsTurnErroredWithTheReason) {
  use_session_mock(HarnessKind::Mock);
  make_sessions();
  auto& logs = test::LogCapture::instance();
  logs.clear();
  ASSERT_FALSE(start(turn_of(HarnessKind::Mock, "hello", "msg-1")).starts_with("error"));

  auto started = start(turn_of(HarnessKind::Opencode, "over to opencode", "msg-2"));
  EXPECT_FALSE(started.starts_with("error")) << started;
  settle();
  auto lines = transcript("chat-1");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "assistant:complete:error=harness binary not found: Opencode");
  EXPECT_EQ(status("chat-1"), SessionStatus::Errored);
  EXPECT_EQ(outcome("chat-1"), TurnOutcomeStatus::Errored);
  EXPECT_FALSE(sessions->has_runtime("chat-1"));
  EXPECT_EQ(logs.lines_with("agent run failed to start").size(), 1u);
  auto list = messages("chat-1");
  ASSERT_GE(list.size(), 3u);
  const auto* mark = switch_of(list[2]);
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->from, "mock");
  EXPECT_EQ(mark->to, "opencode");
  EXPECT_EQ(logs.lines_with("chat switched provider").size(), 1u);
}

// A restarted engine knows nothing of the chat yet: the agent session in
// the chat's row tells which agent the chat was on.
TEST_F(ProviderSwitchTurns, AfterARestartTheRowsSessionTellsTheAgentSwitchedFrom) {
  use_session_mock(HarnessKind::Mock);
  session_registry = rows;
  ChatRunRow row;
  row.cwd = work.string();
  row.provider_session = ProviderSession{"claude-7", work.string(), HarnessKind::ClaudeCode};
  rows->rows["chat-1"] = row;
  make_sessions();
  ASSERT_TRUE(user_message_if_new(chat_doc(), "msg-0", "earlier", 1, "dev-A"));
  ASSERT_TRUE(chat_doc().append_message(said("a-0", MessageRole::Assistant, "earlier reply")));

  ASSERT_FALSE(start(turn_of(HarnessKind::Mock, "now mock", "msg-1")).starts_with("error"));
  EXPECT_EQ(shape(), (std::vector<std::string>{"user", "assistant", "system:claude-code>mock", "user", "assistant"}));
  EXPECT_EQ(chat_doc().provider_sessions().at("claude-code"),
            (doc::ProviderSessionMark{"claude-7", work.string(), "a-0"}));
}

// The request of a chat's next message follows its row's config (agent,
// model, sandbox) and keeps only the approval and instructions of its last
// run; without a row the last run's request stands.
TEST_F(ProviderSwitchTurns, TheNextRequestFollowsTheChatsConfig) {
  use_session_mock(HarnessKind::Mock);
  session_registry = rows;
  make_sessions();
  auto first = turn_of(HarnessKind::Mock, "hello", "msg-1");
  first.request.auto_approve = true;
  first.request.instructions = harness::SessionInstructions{};
  first.request.model = "mock-fable-5";
  ASSERT_FALSE(start(first).starts_with("error"));

  auto without_row = sessions->run_request_for("chat-1", "next");
  ASSERT_TRUE(without_row);
  EXPECT_EQ(without_row->harness, HarnessKind::Mock);
  EXPECT_EQ(without_row->model, "mock-fable-5");

  doc::ChatConfig config;
  config.harness = HarnessKind::Codex;
  config.model = "gpt-9";
  config.sandbox = doc::SandboxMode::ReadOnly;
  ChatRunRow row;
  row.cwd = work.string();
  row.config = config;
  rows->rows["chat-1"] = row;
  auto with_row = sessions->run_request_for("chat-1", "next");
  ASSERT_TRUE(with_row);
  EXPECT_EQ(with_row->prompt, "next");
  EXPECT_EQ(with_row->harness, HarnessKind::Codex);
  EXPECT_EQ(with_row->model, "gpt-9");
  EXPECT_EQ(with_row->sandbox, doc::SandboxMode::ReadOnly);
  EXPECT_TRUE(with_row->auto_approve);
  EXPECT_TRUE(with_row->instructions.has_value());
  EXPECT_EQ(with_row->cwd, work.string());
}

// The cases of one switch over a real chat document.
TEST(ProviderSwitchMarker, WhereTheMarkerGoesAndWhatIsRecorded) {
  const ProviderSession mock_session{"s-1", "/w", HarnessKind::Mock};
  struct Case {
    std::string_view name;
    std::vector<doc::SessionMessageEntry> messages;
    bool already_switched;
    std::optional<ProviderSession> recorded;
    // The messages' ids after the switch ("*" for the marker).
    std::vector<std::string> ids;
    std::optional<doc::ProviderSessionMark> mark;
  } cases[] = {
      {"a marker right before the one unanswered message",
       {said("u1", MessageRole::User, "a"), said("a1", MessageRole::Assistant, "b"), said("u2", MessageRole::User, "c")},
       false, mock_session, {"u1", "a1", "*", "u2"}, doc::ProviderSessionMark{"s-1", "/w", "a1"}},
      {"before both of two unanswered messages",
       {said("u1", MessageRole::User, "a"), said("a1", MessageRole::Assistant, "b"), said("u2", MessageRole::User, "c"),
        said("u3", MessageRole::User, "d")},
       false, mock_session, {"u1", "a1", "*", "u2", "u3"}, doc::ProviderSessionMark{"s-1", "/w", "a1"}},
      {"at the top when every message is the user's",
       {said("u1", MessageRole::User, "a"), said("u2", MessageRole::User, "b")},
       false, mock_session, {"*", "u1", "u2"}, doc::ProviderSessionMark{"s-1", "/w", std::nullopt}},
      {"at the end after a reply",
       {said("u1", MessageRole::User, "a"), said("a1", MessageRole::Assistant, "b")},
       false, mock_session, {"u1", "a1", "*"}, doc::ProviderSessionMark{"s-1", "/w", "a1"}},
      {"no record of an empty session id",
       {said("u1", MessageRole::User, "a")},
       false, ProviderSession{"", "/w", HarnessKind::Mock}, {"*", "u1"}, std::nullopt},
      {"no record of another kind's session",
       {said("u1", MessageRole::User, "a")},
       false, ProviderSession{"s-9", "/w", HarnessKind::Cursor}, {"*", "u1"}, std::nullopt},
      {"no record after the first switch",
       {said("u1", MessageRole::User, "a")},
       true, mock_session, {"*", "u1"}, std::nullopt},
      {"no marker in an empty transcript", {}, false, mock_session, {}, doc::ProviderSessionMark{"s-1", "/w", {}}},
      {"no second marker when the newest already points to the new kind",
       {said("u1", MessageRole::User, "a"), marker("switch:1", "mock", "codex"), said("u2", MessageRole::User, "b")},
       true, std::nullopt, {"u1", "switch:1", "u2"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = doc::ChatDoc::init_meta("chat-1");
    ASSERT_TRUE(created);
    auto& chat = **created;
    for (const auto& m : c.messages) ASSERT_TRUE(chat.append_message(m));
    if (c.already_switched) {
      ASSERT_TRUE(chat.set_provider_switched());
    }
    ChatSwitchDoc target(chat);
    EXPECT_TRUE(write_provider_switch(
        {"chat-1", HarnessKind::Mock, HarnessKind::Codex, "Mock", "Codex", c.recorded, 1234, "dev-B"}, target));
    auto after = chat.read_messages();
    ASSERT_TRUE(after);
    std::vector<std::string> ids;
    for (const auto& m : *after) {
      const auto* s = switch_of(m);
      ids.push_back(s && m.id == "switch:1234" ? "*" : m.id);
      if (s && m.id == "switch:1234") {
        EXPECT_EQ(*s, (doc::part::Switch{"switch:1234", "Mock", "Codex", "mock", "codex"}));
        EXPECT_EQ(m.role, MessageRole::System);
        EXPECT_EQ(m.created_at, 1234);
        EXPECT_EQ(m.device_id, "dev-B");
        EXPECT_EQ(m.status, doc::MessageStatus::Complete);
        EXPECT_FALSE(m.continuation_of || m.duration_ms);
      }
    }
    EXPECT_EQ(ids, c.ids);
    const bool marked = std::find(ids.begin(), ids.end(), "*") != ids.end();
    EXPECT_EQ(chat.provider_switched(), marked || c.already_switched);
    auto sessions = chat.provider_sessions();
    if (c.mark) {
      ASSERT_TRUE(sessions.contains("mock"));
      EXPECT_EQ(sessions.at("mock"), *c.mark);
    } else {
      EXPECT_TRUE(sessions.empty());
    }
  }
}

// The kind a turn switches from: the newest marker, unless a fork is newer;
// then the recorded session, then the last run's kind.
TEST(ProviderSwitchMarker, TheKindSwitchedFrom) {
  const std::vector<doc::SessionMessageEntry> switched{said("u1", MessageRole::User, "a"),
                                                       marker("switch:1", "mock", "codex")};
  const std::vector<doc::SessionMessageEntry> forked_after{marker("switch:1", "mock", "codex"), forked("f1")};
  // A marker whose target names no kind.
  const auto nameless =
      message("switch:2", MessageRole::System, {doc::part::Switch{"switch:2", "Mock", "?", "mock", std::nullopt}});
  const ProviderSession grok{"s", "", HarnessKind::Grok};
  struct Case {
    std::string_view name;
    std::vector<doc::SessionMessageEntry> messages;
    std::optional<ProviderSession> recorded;
    std::optional<HarnessKind> last_run;
    HarnessKind next;
    std::optional<HarnessKind> from;
  } cases[] = {
      {"the newest marker", switched, grok, HarnessKind::Pi, HarnessKind::Mock, HarnessKind::Codex},
      {"the newest marker already on the kind", switched, grok, HarnessKind::Pi, HarnessKind::Codex, std::nullopt},
      {"a fork after the marker: the record", forked_after, grok, HarnessKind::Pi, HarnessKind::Mock, HarnessKind::Grok},
      {"a fork and no record: nothing", forked_after, std::nullopt, std::nullopt, HarnessKind::Mock, std::nullopt},
      {"no marker: the record", {said("u1", MessageRole::User, "a")}, grok, HarnessKind::Pi, HarnessKind::Mock,
       HarnessKind::Grok},
      {"a record of no kind: the last run", {}, ProviderSession{"s", "", std::nullopt}, HarnessKind::Pi,
       HarnessKind::Mock, HarnessKind::Pi},
      {"the same kind as the last run", {}, std::nullopt, HarnessKind::Mock, HarnessKind::Mock, std::nullopt},
      {"a marker naming no kind", {nameless}, grok, HarnessKind::Pi, HarnessKind::Mock, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(switched_from(c.messages, c.recorded, c.last_run, c.next), c.from) << c.name;

  harness::HarnessInfo claude;
  claude.id = HarnessKind::ClaudeCode;
  claude.name = "Claude Code";
  const std::vector<harness::HarnessInfo> infos{claude};
  EXPECT_EQ(provider_label(infos, HarnessKind::ClaudeCode), "Claude Code");
  EXPECT_EQ(provider_label(infos, HarnessKind::Antigravity), "antigravity");
}

// A document whose writes fail: each failure is logged with its text and
// the switch goes on (the record's failure does not stop the marker).
class FailingDoc final : public ProviderSwitchDoc {
public:
  explicit FailingDoc(doc::ChatDoc& doc) : real_(doc) {}
  Result<std::vector<doc::SessionMessageEntry>> read_messages() const override { return real_.read_messages(); }
  bool provider_switched() const override { return real_.provider_switched(); }
  Result<void> set_provider_session(std::string_view, const doc::ProviderSessionMark&) override {
    ++record_writes;
    return fail("disk full");
  }
  Result<void> insert_switch_marker(std::size_t, const doc::SessionMessageEntry&) override {
    ++marker_writes;
    return fail("disk full");
  }
  int record_writes = 0;
  int marker_writes = 0;

private:
  ChatSwitchDoc real_;
};

TEST(ProviderSwitchMarker, FailedWritesAreLoggedAndTheSwitchGoesOn) {
  auto created = doc::ChatDoc::init_meta("chat-1");
  ASSERT_TRUE(created);
  ASSERT_TRUE((*created)->append_message(said("u1", MessageRole::User, "a")));
  FailingDoc target(**created);
  auto& logs = test::LogCapture::instance();
  logs.clear();
  // Not done: the next start of the kind tries again.
  EXPECT_FALSE(write_provider_switch({"chat-1", HarnessKind::Mock, HarnessKind::Codex, "Mock", "Codex",
                                      ProviderSession{"s-1", "/w", HarnessKind::Mock}, 5, "dev-A"},
                                     target));
  EXPECT_EQ(target.record_writes, 1);
  EXPECT_EQ(target.marker_writes, 1);
  auto record = logs.lines_with("provider session record write failed");
  ASSERT_EQ(record.size(), 1u);
  EXPECT_THAT(record[0], HasSubstr("disk full"));
  auto marker_lines = logs.lines_with("provider switch marker write failed");
  ASSERT_EQ(marker_lines.size(), 1u);
  EXPECT_THAT(marker_lines[0], HasSubstr("chat-1"));
  EXPECT_THAT(marker_lines[0], HasSubstr("codex"));
  EXPECT_TRUE(logs.lines_with("chat switched provider").empty());
}

// What is carried, and when nothing is.
TEST(CarriedContext, WhatTheAgentTakingOverIsGiven) {
  doc::part::Tool tool;
  tool.id = "tool-1";
  tool.call = doc::tool::Exec{"make test"};
  tool.is_error = true;
  const std::vector<doc::SessionMessageEntry> history{
      said("u1", MessageRole::User, "fix the build"),
      message("a1", MessageRole::Assistant,
              {doc::part::Reasoning{"r", "hidden thoughts"}, doc::part::Text{"t", "on it"}, tool,
               doc::part::Error{"e", "it broke"}}),
      marker("switch:1", "mock", "codex"),
      said("u2", MessageRole::User, "go on"),
  };
  const doc::ProviderSessions none;
  auto carried = carried_context_prompt(history, {HarnessKind::Codex, "go on", true, &none, false});
  ASSERT_TRUE(carried);
  EXPECT_EQ(*carried,
            "This conversation was started with a different AI provider and you are now taking over. The earlier "
            "messages are below as context; answer the final request as the continuation of that conversation.\n\n"
            "<conversation>\nUser: fix the build\n\nAssistant (mock): on it\nTool call: "
            "{\"kind\":\"exec\",\"command\":\"make test\"} (failed)\nError: it broke\n</conversation>\n\ngo on");

  // The reply this prompt starts is open already.
  auto opening = history;
  opening.push_back(message("a2", MessageRole::Assistant));
  opening.back().status = doc::MessageStatus::Streaming;
  EXPECT_EQ(carried_context_prompt(opening, {HarnessKind::Codex, "go on", true, &none, false}), carried);

  auto answered = history;
  answered.push_back(said("a2", MessageRole::Assistant, "done"));
  // A slash command's answer alone does not count as having taken over.
  auto after_command = history;
  after_command.push_back(said("a2", MessageRole::Assistant, "status: fine"));
  after_command[3] = said("u2", MessageRole::User, "/status");
  EXPECT_TRUE(carried_context_prompt(after_command, {HarnessKind::Codex, "go on", true, &none, false}));
  auto answered_later = after_command;
  answered_later.push_back(said("u3", MessageRole::User, "go on"));
  answered_later.push_back(said("a3", MessageRole::Assistant, "went on"));
  auto forked_after = history;
  forked_after.push_back(forked("f1"));
  struct Case {
    std::string_view name;
    std::vector<doc::SessionMessageEntry> messages;
    CarriedContextInput input;
  } nothing[] = {
      {"a chat that never switched", history, {HarnessKind::Codex, "go on", false, &none, false}},
      {"a slash command", history, {HarnessKind::Codex, "/compact now", true, &none, false}},
      {"another kind than the switch's", history, {HarnessKind::Cursor, "go on", true, &none, false}},
      {"answered since the switch", answered, {HarnessKind::Codex, "go on", true, &none, false}},
      {"answered after a slash command and a message", answered_later, {HarnessKind::Codex, "x", true, &none, false}},
      {"a fork after the switch", forked_after, {HarnessKind::Codex, "go on", true, &none, false}},
      {"nothing before the switch", {marker("switch:1", "mock", "codex")}, {HarnessKind::Codex, "x", true, &none, false}},
  };
  for (const auto& c : nothing) EXPECT_FALSE(carried_context_prompt(c.messages, c.input)) << c.name;
}

// A returning agent that resumes its session gets what it missed: after its
// own switch away, else after the message its recorded session saw; one
// that does not resume gets everything.
TEST(CarriedContext, WhatAReturningAgentMissed) {
  const std::vector<doc::SessionMessageEntry> history{
      said("u1", MessageRole::User, "first question"),
      said("a1", MessageRole::Assistant, "first answer"),
      marker("switch:1", "mock", "codex"),
      said("u2", MessageRole::User, "second question"),
      said("a2", MessageRole::Assistant, "second answer"),
      marker("switch:2", "codex", "mock"),
      said("u3", MessageRole::User, "third"),
  };
  const doc::ProviderSessions none;
  auto back = carried_context_prompt(history, {HarnessKind::Mock, "third", true, &none, true});
  ASSERT_TRUE(back);
  EXPECT_THAT(*back, ::testing::StartsWith("While you were away"));
  EXPECT_THAT(*back, HasSubstr("User: second question\n\nAssistant (codex): second answer\n</conversation>"));
  EXPECT_THAT(*back, Not(HasSubstr("first")));

  auto fresh = carried_context_prompt(history, {HarnessKind::Mock, "third", true, &none, false});
  ASSERT_TRUE(fresh);
  EXPECT_THAT(*fresh, ::testing::StartsWith("This conversation was started"));
  EXPECT_THAT(*fresh, HasSubstr("User: first question\n\nAssistant (mock): first answer\n\n"
                                "(The conversation moved from mock to codex.)\n\nUser: second question"));

  // Without a marker of its own leaving, the session's last seen message.
  const std::vector<doc::SessionMessageEntry> seen_only{
      said("u1", MessageRole::User, "first question"), said("a1", MessageRole::Assistant, "first answer"),
      said("u2", MessageRole::User, "second question"), said("a2", MessageRole::Assistant, "second answer"),
      marker("switch:2", "codex", "cursor"), said("u3", MessageRole::User, "third")};
  const doc::ProviderSessions marks{{"cursor", doc::ProviderSessionMark{"s", "", "a1"}}};
  auto missed = carried_context_prompt(seen_only, {HarnessKind::Cursor, "third", true, &marks, true});
  ASSERT_TRUE(missed);
  EXPECT_THAT(*missed, ::testing::StartsWith("While you were away"));
  EXPECT_THAT(*missed, HasSubstr("<conversation>\nUser: second question"));
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
