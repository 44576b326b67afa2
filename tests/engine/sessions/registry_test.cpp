// The session runtime over the registry replica: a chat's run request comes
// from its row, and its session row, last message and agent session go back
// into the registry as turns run.
#include <gtest/gtest.h>

#include "doc/registry/tables.hpp"
#include "engine/sessions/support.hpp"
#include "engine/git/branch_moves.hpp"
#include "engine/sessions/titles.hpp"
#include "engine/sessions/workspace_link.hpp"
#include "support/alternating_file.hpp"
#include "support/git_repo.hpp"
#include "support/stub_harness.hpp"
#include "harness/adapter/event_stream.hpp"
#include "engine/workspace/load.hpp"
#include "engine/workspace/row_writers.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

class Registry : public SessionsTest {
protected:
  std::shared_ptr<workspace::WorkspaceHost> workspace_host = load();

  std::shared_ptr<workspace::WorkspaceHost> load() {
    workspace::WorkspaceHostOptions o{.clock = clock};
    o.device_id = "dev-A";
    o.device_name = "Test machine";
    o.platform = "linux";
    o.registry_scope = "local";
    o.local_only = true;
    o.engine_version = "0.4.0";
    statuses.emplace(std::make_shared<const std::vector<SessionStatusRecord>>());
    o.live_sessions = statuses->subscribe();
    auto host = workspace::load_workspace_host(std::make_shared<workspace::FileSnapshotStore>(dir.path()), o);
    EXPECT_TRUE(host) << host.error().message();
    return host ? *host : nullptr;
  }

  std::optional<registry::Chat> chat_row(std::string_view chat) {
    return workspace_host->read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, chat); });
  }
  std::vector<registry::Session> session_rows() {
    return workspace_host->read([](const registry::RegistryDoc& doc) { return registry::session_rows(doc).sessions; });
  }
};

TEST_F(Registry, ChatRowGivesTheRunAndTurnsGoBackIntoTheRegistry) {
  use_session_mock();
  session_registry = std::make_shared<WorkspaceLink>(workspace_host);
  make_sessions();
  doc::ChatConfig config;
  config.harness = doc::HarnessKind::Mock;
  config.model = "mock-fable-5";
  config.reasoning = doc::ReasoningLevel::High;
  api::CreateChat chat;
  chat.chat_id = "chat-1";
  chat.device_id = "dev-A";
  chat.config = config;
  chat.cwd = work.string();
  ASSERT_TRUE(workspace::create_chat(*workspace_host, chat));

  auto link = WorkspaceLink(workspace_host);
  auto row = link.chat_run_row("chat-1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->cwd, work.string());
  EXPECT_EQ((*row)->config->model, "mock-fable-5");
  EXPECT_TRUE((*row)->limit_resume);
  EXPECT_FALSE(*link.chat_run_row("no-such-chat"));

  start("chat-1", "hello", "msg-1");
  auto written = chat_row("chat-1");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->harness_session_id, "mock-session-1");
  EXPECT_EQ(written->harness_session_harness, "mock");
  ASSERT_TRUE(written->last_message_preview);
  auto sessions_rows = session_rows();
  ASSERT_EQ(sessions_rows.size(), 1u);
  EXPECT_EQ(sessions_rows[0].chat_id, "chat-1");
  EXPECT_EQ(sessions_rows[0].device_id, "dev-A");
  EXPECT_EQ(sessions_rows[0].status, SessionStatus::Idle);
  ASSERT_TRUE(sessions_rows[0].last_turn_outcome);
  EXPECT_EQ(sessions_rows[0].last_turn_outcome->status, TurnOutcomeStatus::Completed);

  // The live list the workspace's session view merges.
  auto live = workspace_host->live_sessions().get();
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(live->front().chat_id, "chat-1");
}

// A turn writes into the rows of the chats the registry holds and makes
// none: after a workspace switch a turn of a chat of the workspace left, or
// a run it resumes, would otherwise list that chat in the new one.
TEST_F(Registry, ATurnOfAChatTheRegistryDoesNotHoldMakesNoRowForIt) {
  use_session_mock();
  session_registry = std::make_shared<WorkspaceLink>(workspace_host);
  make_sessions();
  start("chat-elsewhere", "hello", "msg-1");
  EXPECT_EQ(outcome("chat-elsewhere"), TurnOutcomeStatus::Completed);
  EXPECT_FALSE(chat_row("chat-elsewhere"));
  for (const auto& row : session_rows()) EXPECT_NE(row.chat_id, "chat-elsewhere");
}

// The terminals' activity goes into the chats' session rows: a chat without
// a record gets one, a changed activity is written, a cleared one removed.
TEST_F(Registry, TerminalActivityGoesIntoTheSessionRows) {
  session_registry = std::make_shared<WorkspaceLink>(workspace_host);
  make_sessions();
  api::CreateChat chat;
  chat.chat_id = "chat-1";
  chat.device_id = "dev-A";
  chat.cwd = work.string();
  ASSERT_TRUE(workspace::create_chat(*workspace_host, chat));
  registry::TerminalActivity blocked{"t-1", {.id = "build", .state = registry::ProgramState::Blocked},
                                     proto::UtcTime{Timestamp(std::chrono::milliseconds(1'700'000'000'000))}};
  sessions->set_terminal_activity({{"chat-1", blocked}});
  auto row = [&]() -> std::optional<registry::Session> {
    for (auto& s : session_rows())
      if (s.chat_id == "chat-1") return s;
    return std::nullopt;
  };
  ASSERT_TRUE(row());
  EXPECT_EQ(row()->status, SessionStatus::Idle);
  EXPECT_EQ(row()->terminal_activity, blocked);
  ASSERT_TRUE(sessions->status_of("chat-1"));
  EXPECT_EQ(sessions->status_of("chat-1")->terminal_activity, blocked);
  const auto revision = sessions->watch_statuses().seen_revision();
  // The same list again changes nothing.
  sessions->set_terminal_activity({{"chat-1", blocked}});
  EXPECT_EQ(sessions->watch_statuses().seen_revision(), revision);
  sessions->set_terminal_activity({});
  ASSERT_TRUE(row());
  EXPECT_FALSE(row()->terminal_activity);
}

// A new engine knows the chat's agent session from its row.
TEST_F(Registry, NextRuntimeResumesTheSessionTheRowNames) {
  auto& first = use_session_mock();
  session_registry = std::make_shared<WorkspaceLink>(workspace_host);
  make_sessions();
  api::CreateChat chat;
  chat.chat_id = "chat-1";
  chat.device_id = "dev-A";
  chat.cwd = work.string();
  ASSERT_TRUE(workspace::create_chat(*workspace_host, chat));
  start("chat-1", "hello", "msg-1");
  EXPECT_EQ(first.runs, 1);
  finish(sessions->shut_down_all());

  auto& next = use_session_mock();
  make_sessions();
  start("chat-1", "again", "msg-2");
  ASSERT_EQ(next.requests.size(), 1u);
  EXPECT_EQ(next.requests[0].resume, "mock-session-1");
}

// An agent that only writes titles: its answer is given, its requests kept.
class TitleAgent final : public test::StubHarness {
public:
  explicit TitleAgent(std::vector<AgentEvent> answer)
      : StubHarness(doc::HarnessKind::Codex), answer_(std::move(answer)) {}
  std::vector<harness::SessionStart> requests;

  std::string display_name() const override { return "Titles"; }
  rt::Awaitable<harness::HarnessResult<harness::EventStreamPtr>> generate_title(harness::SessionStart start,
                                                                                harness::EventSink) override {
    requests.push_back(std::move(start));
    co_return harness::stream_of(answer_);
  }
  rt::Awaitable<harness::HarnessResult<harness::EventStreamPtr>> run(harness::SessionStart,
                                                                     harness::EventSink) override {
    co_return harness::stream_of({});
  }

private:
  std::vector<AgentEvent> answer_;
};

TEST(Titles, AnswerBecomesATitleLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"Fix the login bug", "Fix the login bug"},
      {"\n\n  \"Fix the login bug.\"  \nBecause...", "Fix the login bug"},
      {"# Title: `Rename the parser`", "Rename the parser"},
      {"**Speed up search**", "Speed up search"},
      {"\u201cQuoted\u201d", "Quoted"},
      {"Wait for it...", "Wait for it..."},
      {"tab\there", "tabhere"},
      {"   \n \n", ""},
      {std::string(200, 'x'), std::string(80, 'x')},
      {"\u00e9" + std::string(100, 'a'), "\u00e9" + std::string(79, 'a')},
  };
  for (const auto& [answer, title] : cases) EXPECT_EQ(clean_title(answer), title) << answer;
}

TEST(Titles, OneWriterPerChatUntilItsGuardIsDropped) {
  TitleGuards guards;
  {
    auto held = guards.take("chat-1");
    ASSERT_TRUE(held);
    EXPECT_FALSE(guards.take("chat-1"));
    EXPECT_TRUE(guards.take("chat-2"));
    auto moved = std::move(*held);
    held.reset();
    EXPECT_TRUE(guards.held("chat-1"));
  }
  EXPECT_FALSE(guards.held("chat-1"));
  EXPECT_TRUE(guards.take("chat-1"));
}

class Titled : public Registry {
protected:
  std::shared_ptr<TitleAgent> titler;
  std::shared_ptr<TitleService> titles;
  std::vector<harness::TitleSettings> saved;
  // Where the renames are noted; none: unnoted.
  std::shared_ptr<git::BranchMoves> moves;

  // The title service, and a session table built with it.
  void install(std::vector<AgentEvent> answer, harness::TitleSettings settings = {}) {
    titler = std::make_shared<TitleAgent>(std::move(answer));
    harnesses->insert_ready(doc::HarnessKind::Codex, titler);
    titles = TitleService::create({.harnesses = harnesses,
                                   .run_gate = nullptr,
                                   .registry = std::make_shared<WorkspaceLink>(workspace_host),
                                   .settings = settings,
                                   .save_settings = [this](const harness::TitleSettings& s) { saved.push_back(s); },
                                   .executor = runtime.executor(),
                                   .clock = clock,
                                   .env = env::Environment::from_process(),
                                   .branch_moves = moves});
    session_registry = std::make_shared<WorkspaceLink>(workspace_host);
    titles_service = titles;
    make_sessions();
  }
  void create(std::string chat_id, std::string cwd) {
    api::CreateChat chat;
    chat.chat_id = std::move(chat_id);
    chat.device_id = "dev-A";
    chat.cwd = std::move(cwd);
    ASSERT_TRUE(workspace::create_chat(*workspace_host, chat));
  }
  // chat-1 in `cwd` on its worktree branch "tessarin/chat-1", through its
  // first turn, whose title is "Fix the login bug".
  void titled_first_turn(const std::filesystem::path& cwd) {
    use_session_mock();
    install({AgentEvent(ev::TextDelta{"Fix the login bug"})}, {.harness = doc::HarnessKind::Codex, .model = "m"});
    ASSERT_NO_FATAL_FAILURE(create("chat-1", cwd.string()));
    ASSERT_TRUE(workspace::set_chat_branch(*workspace_host, "chat-1", "tessarin/chat-1"));
    auto first = turn("chat-1", "Please fix the login bug", "msg-1");
    first.request.cwd = cwd.string();
    start(std::move(first));
    finish(titles->idle());
  }
};

TEST_F(Titled, FirstTurnTitlesTheChatAndRenamesItsWorktreeBranch) {
  test::GitRepo repo;
  repo.commit("a.txt", "a");
  repo.git({"checkout", "-q", "-b", "tessarin/chat-1"});
  use_session_mock();
  install({AgentEvent(ev::TextDelta{"\"Fix the "}), AgentEvent(ev::TextDelta{"login bug.\"\nsecond line"})},
          {.harness = doc::HarnessKind::Codex, .model = "title-model"});
  create("chat-1", repo.root().string());
  ASSERT_TRUE(workspace::set_chat_branch(*workspace_host, "chat-1", "tessarin/chat-1"));

  auto first = turn("chat-1", "Please fix the login bug in auth.cpp", "msg-1");
  first.request.cwd = repo.root().string();
  start(std::move(first));
  finish(titles->idle());

  auto row = chat_row("chat-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->title, "Fix the login bug");
  EXPECT_EQ(row->branch, "tessarin/fix-the-login-bug");
  EXPECT_EQ(repo.git({"branch", "--show-current"}), "tessarin/fix-the-login-bug");
  ASSERT_EQ(titler->requests.size(), 1u);
  const auto& asked = titler->requests[0];
  EXPECT_THAT(asked.prompt, ::testing::HasSubstr("Please fix the login bug in auth.cpp"));
  EXPECT_EQ(asked.model, "title-model");
  EXPECT_EQ(asked.sandbox, harness::SandboxMode::ReadOnly);
  EXPECT_EQ(asked.cwd, repo.root().string());
  EXPECT_FALSE(titles->guards().held("chat-1"));

  // A second turn finds the title and asks for none.
  start("chat-1", "and the logout bug", "msg-2");
  finish(titles->idle());
  EXPECT_EQ(titler->requests.size(), 1u);
}

// A rename noted as the engine notes it: the note is written before the
// move's first write and gone once the row names the new branch, stored.
TEST_F(Titled, AFirstTurnsRenameLeavesNoNoteOnceItsRowIsStored) {
  test::GitRepo repo;
  repo.commit("a.txt", "a");
  repo.git({"checkout", "-q", "-b", "tessarin/chat-1"});
  const auto notes = dir / "branch-moves";
  moves = std::make_shared<git::BranchMoves>(notes, env::Environment::from_process());
  git::set_branch_moves(moves);
  ASSERT_NO_FATAL_FAILURE(titled_first_turn(repo.root()));
  git::set_branch_moves(nullptr);

  EXPECT_EQ(repo.git({"branch", "--show-current"}), "tessarin/fix-the-login-bug");
  EXPECT_EQ(chat_row("chat-1")->branch, "tessarin/fix-the-login-bug");
  ASSERT_TRUE(std::filesystem::is_directory(notes)) << "the move was never noted";
  EXPECT_TRUE(std::filesystem::is_empty(notes));
}

// The first-turn rename of chats' branches whose commit is gone, while the
// checkout's .git/config is swapped every 0.7 ms between its clean text and
// one making origin a promisor remote with a planted upload-pack program
// and the file transport on by its own name: no rename fetches the commit
// through the plant.
TEST_F(Titled, AFirstTurnsBranchRenameFetchesNothingThroughAPlantedPromisor) {
  test::GitRepo upstream{"upstream"};
  upstream.commit("a.txt", "a");
  const auto project = upstream.parent() / "project";
  test::Programs programs;
  const auto plant = test::plant_promisor(upstream.root(), project, programs);
  const auto ghost = test::read_file(project / ".git" / "refs" / "heads" / "ghost");
  use_session_mock();
  install({AgentEvent(ev::TextDelta{"Fix the login bug"})}, {.harness = doc::HarnessKind::Codex, .model = "m"});
  {
    const test::AlternatingFile swapped(project / ".git" / "config", plant.hostile, plant.clean,
                                        std::chrono::microseconds(700));
    for (int i = 0; i < 30 && programs.fired().empty(); ++i) {
      const auto chat = "chat-" + std::to_string(i);
      const auto branch = "tessarin/" + chat;
      test::write_file(project / ".git" / "refs" / "heads" / "tessarin" / chat, ghost);
      create(chat, project.string());
      ASSERT_TRUE(workspace::set_chat_branch(*workspace_host, chat, branch));
      auto first = turn(chat, "Please fix the login bug", "msg-" + std::to_string(i));
      first.request.cwd = project.string();
      start(std::move(first));
      finish(titles->idle());
    }
  }
  EXPECT_EQ(programs.fired(), "");
}

// With the checkout's refs packed and `refs/heads/tessarin` made a link to
// another repository's `refs/heads` before the title lands, the rename of
// the chat's branch writes nothing there, and the branch stays as it was.
TEST_F(Titled, AFirstTurnsBranchRenameWritesNothingThroughALinkUnderRefs) {
  test::GitRepo repo{"project"};
  repo.commit("a.txt", "a");
  repo.git({"checkout", "-q", "-b", "tessarin/chat-1"});
  repo.git({"pack-refs", "--all"});
  test::GitRepo other{"other"};
  other.commit("b.txt", "b");
  const auto heads = repo.root() / ".git" / "refs" / "heads";
  ASSERT_FALSE(std::filesystem::exists(heads / "tessarin"));
  std::filesystem::create_directory_symlink(other.root() / ".git" / "refs" / "heads", heads / "tessarin");
  ASSERT_NO_FATAL_FAILURE(titled_first_turn(repo.root()));

  EXPECT_EQ(chat_row("chat-1")->title, "Fix the login bug");
  EXPECT_FALSE(std::filesystem::exists(other.root() / ".git" / "refs" / "heads" / "fix-the-login-bug"));
  EXPECT_EQ(other.git({"for-each-ref", "--format=%(refname)"}), "refs/heads/main");
  EXPECT_EQ(chat_row("chat-1")->branch, "tessarin/chat-1");
  EXPECT_EQ(repo.git({"branch", "--show-current"}), "tessarin/chat-1");
}

TEST_F(Titled, ANamedChatOrAnEmptyAnswerOrAnErrorWritesNothing) {
  use_session_mock();
  install({AgentEvent(ev::Error{"model unavailable"})}, {.harness = doc::HarnessKind::Codex, .model = std::nullopt});
  create("named", work.string());
  ASSERT_TRUE(workspace::set_chat_title(*workspace_host, "named", "My name"));
  create("failing", work.string());

  start("named", "hello", "msg-1");
  start("failing", "hello", "msg-2");
  finish(titles->idle());
  EXPECT_EQ(chat_row("named")->title, "My name");
  EXPECT_EQ(chat_row("failing")->title, std::nullopt);
  EXPECT_EQ(titler->requests.size(), 1u);  // only the unnamed chat was asked

  auto handle = rt::spawn(runtime.executor(),
                         titles->generate_chat_title("failing", doc::HarnessKind::Mock, "hello", work.string()));
  settle();
  auto made = rt::block_on(runtime, handle.join());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "model unavailable");
}

TEST_F(Titled, SettingsChangeIsKeptAndSaved) {
  use_session_mock();
  install({AgentEvent(ev::TextDelta{"Tidy up"})});
  EXPECT_EQ(titles->settings(), harness::TitleSettings{});
  titles->set_settings({.harness = doc::HarnessKind::Codex, .model = "m"});
  EXPECT_EQ(titles->settings().model, "m");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].harness, doc::HarnessKind::Codex);

  // Without a title agent in the settings the chat's own kind writes it.
  titles->set_settings({});
  auto made = finish(titles->generate_chat_title("c", doc::HarnessKind::Codex, "tidy", work.string()));
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(**made, "Tidy up");
  EXPECT_EQ(titler->requests.back().model, std::nullopt);
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
