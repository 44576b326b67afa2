// Sessions on a server of the newer route set, against the scripted
// stand-in (fake_opencode.py with OPENCODE_FAKE_ROUTES=newer): the probe
// picks the set, the model goes to the session rather than the prompt, the
// translated events make the turn, permissions and question forms are
// answered on the session's own routes (those asked while the event stream
// was down too, by the subagents as well), and an interrupt ends the turn.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "base/json/codec.hpp"
#include "base/json/text.hpp"
#include "harness/opencode/opencode_harness.hpp"
#include "harness/support/run.hpp"
#include "harness/support/temp_dir.hpp"
#include "proto/invocation/invocation.hpp"
#include "scripted_requester.hpp"

namespace tessarin::harness::opencode {
namespace {

namespace ev = doc::event;

// Reads the raw characters, newlines included, so posts() can split them into lines. A file that
// cannot be opened gives an empty string rather than an error, so a log nobody has written to
// reads as no posts at all.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets its own temporary folder, with the repo, the home path and the post log inside
// it. The usual path is harness(), then run(), then until_done() on the returned stream, and
// posts() once the coroutine is over. harness() has to come before run(), because start() copies
// the switches that harness() saves in extra_.
class OpenCodeNewerRoutes : public ::testing::Test {
protected:
  void SetUp() override {
    // Writing to a pipe or socket whose other end has closed would by default kill the whole test
    // process. With the signal ignored the write fails with an error instead. The setting is
    // process-wide and is not restored afterwards.
    std::signal(SIGPIPE, SIG_IGN);
    // The working directory that start() gives every session, so it has to exist before a run.
    std::filesystem::create_directories(dir / "repo");
  }

  // Builds a harness on a small fixed environment plus the switches of one test. The route set and
  // the log path are written over whatever the caller passed, so a test cannot change them by
  // accident.
  OpenCodeHarness harness(std::map<std::string, std::string> extra) {
    extra["OPENCODE_FAKE_ROUTES"] = "newer";
    extra["FAKE_OPENCODE_LOG"] = log.string();
    // Kept so that start() can hand the session the same switches as the harness itself gets.
    extra_ = extra;
    std::map<std::string, std::string> vars{{"HOME", (dir / "home").string()},
                                            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                            {"OPENCODE_EXECUTABLE", FAKE_OPENCODE}};
    // Merged last, so an entry of the test replaces a default of the same name, such as HOME or
    // PATH.
    for (auto& [k, v] : extra) vars[k] = v;
    return OpenCodeHarness(OpenCodeSettings{env::Environment::from(std::move(vars)), rt::system_clock()});
  }

  // The test's end of one session. After run() either the stream is set or the error is, and the
  // sender and token stay here so that a test can queue more input or interrupt later.
  struct Run {
    EventStreamPtr stream;
    rt::Sender<SessionInput> inputs;
    rt::CancellationToken interrupt;
    std::optional<std::string> error;
  };
  // Starts a session and returns once the harness has given a stream or an error; the turn's
  // events are still to be read. A failed start is no test failure in itself, so the caller checks
  // for a null stream. The harness is taken by reference and must outlive the coroutine, while the
  // other arguments are by value and live in its frame.
  rt::Awaitable<Run> run(OpenCodeHarness& h, std::string prompt = "hello",
                         std::shared_ptr<UserInputRequester> requester = {},
                         std::function<void(SessionStart&)> adjust = {}) const {
    auto inputs = rt::channel<SessionInput>(session_input_capacity);
    // The channel is split here: the sending end stays with the test, the receiving end goes to
    // the harness through the sink.
    Run r{nullptr, std::move(inputs.sender), rt::CancellationToken(), std::nullopt};
    EventSink sink;
    sink.commands = std::move(inputs.receiver);
    // A copy of the token, so cancelling the one in Run reaches the running session.
    sink.cancel = r.interrupt;
    sink.input = std::move(requester);
    auto s = start();
    s.prompt = std::move(prompt);
    // Runs after the defaults and the prompt are set, so it can override any of them.
    if (adjust) adjust(s);
    auto running = h.run(std::move(s), std::move(sink));
    auto stream = co_await std::move(running);
    if (stream) r.stream = std::move(*stream);
    else r.error = stream.error().text();
    co_return r;
  }
  // A fresh request with the defaults. Tests that change the configuration midway call it again
  // and alter a field or two, so whatever else is posted stays as in the first turn. High is what
  // becomes "variant":"high" in the model post.
  SessionStart start() const {
    SessionStart s;
    s.cwd = (dir / "repo").string();
    s.env = extra_;
    s.model = "fake/fake-model";
    s.reasoning = doc::ReasoningLevel::High;
    return s;
  }
  // Every event until the first done (or `limit`).
  static rt::Awaitable<std::vector<doc::AgentEvent>> until_done(EventStream& stream, std::chrono::milliseconds limit) {
    std::vector<doc::AgentEvent> out;
    const auto& clock = rt::system_clock();
    const auto deadline = clock.now() + limit;
    for (;;) {
      // The limit covers the whole gathering, not each wait: with 20 s allowed and 5 s spent, the
      // next event gets 15 s. A steady flow of events therefore cannot stretch it. Less than a
      // whole millisecond left is cut to 0 and ends the loop.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
      if (left.count() <= 0) break;
      auto next = rt::with_timeout(clock, left, stream.next());
      auto got = co_await std::move(next);
      // Two layers to unwrap, the result of the timed wait and the event inside it. Either one
      // being empty ends the gathering.
      if (!got || !*got) break;
      out.push_back(std::move(**got));
      if (std::holds_alternative<ev::Done>(out.back())) break;
    }
    co_return out;
  }
  // One JSON line per event, streamed into the assertions so that a failure shows the whole turn.
  static std::string dump(const std::vector<doc::AgentEvent>& events) {
    std::string out;
    for (const auto& e : events) out += json::write(json::to_value(e)) + "\n";
    return out;
  }
  // Joins the deltas in order, so the checks do not depend on how the reply was cut into pieces.
  static std::string text_of(const std::vector<doc::AgentEvent>& events) {
    std::string text;
    for (const auto& e : events)
      if (const auto* t = std::get_if<ev::TextDelta>(&e)) text += t->text;
    return text;
  }
  // The pointer leads into the caller's vector, so it is good only while that vector lives
  // unchanged. Null means the gathering stopped without a Done, which is why callers test it
  // before reading the status.
  static const ev::Done* done_of(const std::vector<doc::AgentEvent>& events) {
    for (const auto& e : events)
      if (const auto* d = std::get_if<ev::Done>(&e)) return d;
    return nullptr;
  }
  // The POSTs the stand-in saw, "path body" a line.
  std::vector<std::string> posts() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  harness::testing::TempDir dir;
  // Initialised from dir, so it has to be declared after it.
  std::filesystem::path log = dir / "posts";
  std::map<std::string, std::string> extra_;
};

TEST_F(OpenCodeNewerRoutes, ATurnRunsOnTheSessionsModelFromTranslatedEvents) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "reply"}});
    auto r = co_await run(h);
    // The message is only evaluated when the check fails, so the empty optional is not
    // dereferenced on a good start.
    EXPECT_FALSE(r.error) << *r.error;
    // The ASSERT macros leave with a plain return, which a coroutine may not contain. Inside the
    // coroutines it is therefore an EXPECT or a silent check followed by co_return, and ASSERT is
    // kept for the test body.
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream, std::chrono::seconds(20));
    EXPECT_EQ(text_of(events), "fake reply") << dump(events);
    const auto* done = done_of(events);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Completed && done->session_id == "ses_fake") << dump(events);
    // The step's tokens, against the model list's context window.
    bool context_seen = false;
    // Each usage event overwrites the flag, so the last one decides. The commands check below
    // works the same way.
    for (const auto& e : events)
      if (const auto* c = std::get_if<ev::ContextUsage>(&e)) context_seen = json::write(json::to_value(*c)).find("64000") != std::string::npos;
    EXPECT_TRUE(context_seen) << dump(events);
    bool commands_seen = false;
    for (const auto& e : events)
      if (const auto* c = std::get_if<ev::AvailableCommands>(&e))
        commands_seen = c->commands.size() == 1 && c->commands[0].name == "review";
    EXPECT_TRUE(commands_seen) << dump(events);
  }());
  const auto seen = posts();
  // Guards the indexing below: creating the session, setting its model and sending the prompt are
  // expected in exactly that order.
  ASSERT_GE(seen.size(), 3u);
  // Only the start is compared, since the directory lies in a temporary folder whose path differs
  // between runs.
  EXPECT_TRUE(seen[0].starts_with("/api/session {\"location\":{\"directory\":")) << seen[0];
  // The chosen variant goes with the model; the prompt carries no model.
  EXPECT_EQ(seen[1], R"(/api/session/ses_fake/model {"model":{"providerID":"fake","id":"fake-model","variant":"high"}})");
  // The comparison stops inside the message id, whose remainder is not fixed.
  EXPECT_TRUE(seen[2].starts_with(R"(/api/session/ses_fake/prompt {"text":"hello","files":[],"id":"msg_)")) << seen[2];
  EXPECT_EQ(seen[2].find("model"), std::string::npos) << seen[2];
}

// A new session takes the agent in the body that creates it. A resumed one is not created again,
// so the agent needs a post of its own.
TEST_F(OpenCodeNewerRoutes, TheAgentGoesWithANewSessionAndToAResumedOne) {
  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume);
    // Both passes share the fixture's log, and seen[0] has to be the first post of this pass.
    // Removing a file that is not there yet is no error.
    std::filesystem::remove(log);
    harness::testing::run([&]() -> rt::Awaitable<void> {
      auto h = harness({{"FAKE_OPENCODE_MODE", "reply"}});
      auto r = co_await run(h, "hello", {}, [&](SessionStart& s) {
        s.model_options["agent"] = json::Value("plan");
        if (resume) s.resume = "ses_fake";
      });
      if (!r.stream) co_return;
      auto events = co_await until_done(*r.stream, std::chrono::seconds(20));
      EXPECT_TRUE(done_of(events) && done_of(events)->status == doc::DoneStatus::Completed) << dump(events);
    }());
    const auto seen = posts();
    ASSERT_FALSE(seen.empty());
    if (resume) {
      // The very first post, so no session was created and the agent was set before anything else
      // went out.
      EXPECT_EQ(seen[0], R"(/api/session/ses_fake/agent {"agent":"plan"})");
    } else {
      EXPECT_TRUE(seen[0].starts_with("/api/session {\"location\":") && seen[0].ends_with(R"(,"agent":"plan"})"))
          << seen[0];
    }
  }
}

TEST_F(OpenCodeNewerRoutes, TheModelCatalogComesFromTheModelListWithTheServersAgents) {
  const auto starts = dir / "starts";
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"OPENCODE_FAKE_STARTS", starts.string()}});
    auto refreshing = h.refresh_model_catalog(true);
    auto catalog = co_await std::move(refreshing);
    EXPECT_TRUE(catalog) << catalog.error().text();
    if (!catalog) co_return;
    // The disabled model is left out; the provider's models go by label.
    std::vector<std::string> ids;
    for (const auto& m : catalog->models) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"fake/fake-mini", "fake/fake-model"}));
    // The checks below index the second model, so a list of another size ends here, after the
    // failure above has been recorded.
    if (catalog->models.size() != 2) co_return;
    const auto& model = catalog->models[1];
    EXPECT_EQ(model.label, "Fake");
    EXPECT_EQ(model.description, "fake");
    EXPECT_EQ(model.reasoning_levels, (std::vector<doc::ReasoningLevel>{doc::ReasoningLevel::Low,
                                                                        doc::ReasoningLevel::High}));
    // Only the agents a person may pick, after the server's own choice.
    const ModelOption agents{.id = "agent",
                             .label = "Agent",
                             .choices = {{"", "Server default"}, {"build", "Build"}, {"plan", "Plan"}},
                             .default_choice = ""};
    for (const auto& m : catalog->models) EXPECT_EQ(m.options, std::vector<ModelOption>{agents}) << m.id;
  }());
  // The probe ran in a private folder of its own, gone with it.
  std::istringstream lines(slurp(starts));
  std::vector<std::string> folders;
  for (std::string line; std::getline(lines, line);) folders.push_back(line);
  // Exactly one line means the whole refresh needed a single server start.
  ASSERT_EQ(folders.size(), 1u) << slurp(starts);
  EXPECT_NE(folders[0], (dir / "home").string());
  EXPECT_NE(std::filesystem::path(folders[0]).filename().string().find("opencode-probe"), std::string::npos)
      << folders[0];
  // Looked at after the coroutine has finished and the harness in its frame is destroyed, so the
  // folder must be gone by then.
  EXPECT_FALSE(std::filesystem::exists(folders[0])) << folders[0];
}

// The first turn is read to its end before the new configuration is sent. Its posts take places 0
// to 2, so the model change is expected at 3 and the new prompt at 4.
TEST_F(OpenCodeNewerRoutes, ANewConfigurationSetsTheSessionsModelBeforeItsTurn) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "reply"}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    (void)co_await until_done(*r.stream, std::chrono::seconds(20));
    auto next = start();
    // Only the reasoning differs from the first request, so the second model post names the same
    // model and changes just the variant from high to low.
    next.reasoning = doc::ReasoningLevel::Low;
    // The new request travels with the input as its last field. The text to send is the input's
    // own, and the prompt of the request stays empty.
    SessionInput input{"again", {}, std::nullopt, next};
    auto sending = r.inputs.send(std::move(input));
    (void)co_await std::move(sending);
    auto events = co_await until_done(*r.stream, std::chrono::seconds(20));
    const auto* done = done_of(events);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Completed) << dump(events);
  }());
  const auto seen = posts();
  ASSERT_GE(seen.size(), 5u) << slurp(log);
  EXPECT_EQ(seen[3], R"(/api/session/ses_fake/model {"model":{"providerID":"fake","id":"fake-model","variant":"low"}})");
  EXPECT_TRUE(seen[4].starts_with(R"(/api/session/ses_fake/prompt {"text":"again")")) << seen[4];
}

// The refusal is expected in the stream, as a Done with status Errored that names the failed route
// and the HTTP status, rather than as an error from run().
TEST_F(OpenCodeNewerRoutes, AModelTheServerRefusesEndsTheRunBeforeAnyPrompt) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "reply"}, {"FAKE_OPENCODE_REFUSE_MODEL", "1"}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream, std::chrono::seconds(20));
    const auto* done = done_of(events);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Errored && done->error &&
                done->error->find("opencode POST /api/session/ses_fake/model: 400 Bad Request") != std::string::npos)
        << dump(events);
  }());
  // Posts made before the refusal are fine; what must not appear is a prompt, which would have run
  // on a model the user did not choose.
  for (const auto& line : posts()) EXPECT_FALSE(line.starts_with("/api/session/ses_fake/prompt")) << line;
}

// The first two model lists come back empty and the third is filled. Going on with an empty list
// would leave the variant out of the model post, so finding "high" in it shows that the harness
// waited. The longer limit leaves room for the repeated requests.
TEST_F(OpenCodeNewerRoutes, AModelListStillLoadingIsAskedForAgain) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "reply"}, {"FAKE_OPENCODE_EMPTY_LISTS", "2"}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream, std::chrono::seconds(30));
    EXPECT_TRUE(done_of(events)) << dump(events);
  }());
  const auto seen = posts();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_NE(seen[1].find(R"("variant":"high")"), std::string::npos) << "the third list had the variants: " << seen[1];
}

TEST_F(OpenCodeNewerRoutes, APermissionIsAnsweredOnTheSessionsRoute) {
  for (const std::string label : {"Allow", "Deny"}) {
    SCOPED_TRACE(label);
    // The log is shared by both labels, so the posts of the previous pass are cleared first.
    std::filesystem::remove(log);
    auto requester = std::make_shared<ScriptedRequester>(label);
    harness::testing::run([&]() -> rt::Awaitable<void> {
      auto h = harness({{"FAKE_OPENCODE_MODE", "ask"}});
      auto r = co_await run(h, "run it", requester);
      if (!r.stream) co_return;
      auto events = co_await until_done(*r.stream, std::chrono::seconds(20));
      EXPECT_EQ(text_of(events), label == "Allow" ? "ran it" : "refused") << dump(events);
      bool call_seen = false;
      for (const auto& e : events)
        if (const auto* call = std::get_if<ev::ToolCall>(&e)) call_seen = json::write(json::to_value(*call)).find("echo hi") != std::string::npos;
      EXPECT_TRUE(call_seen) << dump(events);
    }());
    EXPECT_EQ(requester->asked().size(), 1u);
    const auto seen = posts();
    const std::string decision = label == "Allow" ? "once" : "reject";
    // Allow is sent as "once" and Deny as "reject". The whole line is compared, so the session,
    // the request id and the body all have to match.
    EXPECT_NE(std::ranges::find(seen, "/api/session/ses_fake/permission/per_1/reply {\"decision\":\"" + decision + "\"}"),
              seen.end())
        << slurp(log);
  }
}

// The requester would deny whatever it is asked, so the two turns tell the approval modes apart:
// "ran it" is possible only if it was not consulted, and "refused" only if it was.
TEST_F(OpenCodeNewerRoutes, ASessionGoesOnUnderTheApprovalsOfItsNewConfiguration) {
  auto requester = std::make_shared<ScriptedRequester>("Deny");
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "ask"}});
    auto r = co_await run(h, "run it", requester, [](SessionStart& s) { s.auto_approve = true; });
    if (!r.stream) co_return;
    auto approved = co_await until_done(*r.stream, std::chrono::seconds(20));
    EXPECT_EQ(text_of(approved), "ran it") << dump(approved);
    EXPECT_TRUE(requester->asked().empty());
    // Another model keeps the session; the approvals are the new request's.
    auto next = start();
    next.model = "fake/fake-mini";
    next.auto_approve = false;
    SessionInput input{"run it", {}, std::nullopt, next};
    auto sending = r.inputs.send(std::move(input));
    (void)co_await std::move(sending);
    auto asked = co_await until_done(*r.stream, std::chrono::seconds(20));
    EXPECT_EQ(text_of(asked), "refused") << dump(asked);
  }());
  // The single question belongs to the second turn, as the list was still empty after the first.
  EXPECT_EQ(requester->asked().size(), 1u);
}

TEST_F(OpenCodeNewerRoutes, AQuestionFormIsAnsweredAsAForm) {
  auto requester = std::make_shared<ScriptedRequester>("blue");
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "form"}});
    auto r = co_await run(h, "ask me", requester);
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream, std::chrono::seconds(20));
    EXPECT_EQ(text_of(events), R"(answered {"colour": "blue"})") << dump(events);
  }());
  ASSERT_EQ(requester->asked().size(), 1u);
  // Copied rather than bound by reference, so it does not depend on how long the list returned by
  // asked() lives.
  const auto q = requester->asked().front();
  EXPECT_EQ(q.header, "Colour");
  EXPECT_EQ(q.question, "Pick a colour");
  EXPECT_EQ(q.options, (std::vector<std::string>{"red", "blue"}));
  const auto seen = posts();
  EXPECT_NE(std::ranges::find(seen, R"(/api/session/ses_fake/form/frm_1/reply {"answer":{"colour":"blue"}})"), seen.end())
      << slurp(log);
}

TEST_F(OpenCodeNewerRoutes, RequestsOfSubagentsAskedWhileTheStreamWasDownAreShownAfterItsReconnection) {
  // The stream is cut once the subagents run; while it is down the one
  // linked to its call asks a permission and the one no call claimed a
  // question, neither told on any stream, and the turn waits on both.
  auto requester = std::make_shared<ScriptedRequester>(std::vector<std::string>{"Allow", "blue"});
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "cut"}});
    auto r = co_await run(h, "look", requester);
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream, std::chrono::seconds(30));
    // The text holds both outcomes, so the turn got past both waits and each answer reached the
    // request it was meant for.
    EXPECT_EQ(text_of(events), R"(child once, orphan {"colour": "blue"})") << dump(events);
    const auto* done = done_of(events);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Completed) << dump(events);
  }());
  std::vector<std::string> questions;
  for (const auto& q : requester->asked()) questions.push_back(q.question);
  // The order in which the two requests arrive is not fixed, so the texts are sorted before
  // comparing; "Allow" then comes before "Pick".
  std::ranges::sort(questions);  // answered side by side
  EXPECT_EQ(questions, (std::vector<std::string>{"Allow OpenCode to use bash: echo hi?", "Pick a colour"}));
  const auto seen = posts();
  // Each reply goes to the subagent's own session, ses_child here and ses_orphan below, not to the
  // ses_fake session that started the turn.
  EXPECT_NE(std::ranges::find(seen, R"(/api/session/ses_child/permission/per_c/reply {"decision":"once"})"), seen.end())
      << slurp(log);
  EXPECT_NE(std::ranges::find(seen, R"(/api/session/ses_orphan/form/frm_o/reply {"answer":{"colour":"blue"}})"),
            seen.end())
      << slurp(log);
}

TEST_F(OpenCodeNewerRoutes, ATurnThatEndedWhileTheStreamWasDownSettlesOnItsReconnection) {
  // Nothing of the turn reached the stream: the server's word that the
  // session is not busy settles it, well before the stall watchdog would.
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "gone"}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream, std::chrono::seconds(20));
    const auto* done = done_of(events);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Completed) << dump(events);
    // A Completed status alone is not enough: the lost connection must not surface as an error
    // event either.
    for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<ev::Error>(e)) << dump(events);
  }());
}

TEST_F(OpenCodeNewerRoutes, AnInterruptEndsTheTurnAborted) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "stuck"}, {"TESSARIN_OPENCODE_STALL_MS", "0"}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    (void)co_await until_done(*r.stream, std::chrono::seconds(2));
    r.interrupt.cancel();
    // The stream stays readable after the cancel and is expected to close the turn with a Done of
    // its own, marked Interrupted.
    auto events = co_await until_done(*r.stream, std::chrono::seconds(15));
    const auto* done = done_of(events);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Interrupted) << dump(events);
  }());
  const auto seen = posts();
  // The interrupt has no body to send, which the log shows as null.
  EXPECT_NE(std::ranges::find(seen, "/api/session/ses_fake/interrupt null"), seen.end()) << slurp(log);
}

// Four inputs are queued while the slow first turn is still running. Neighbouring plain texts are
// joined into one prompt, but a command breaks the group: it goes out by itself, and the text
// after it waits for a turn of its own.
TEST_F(OpenCodeNewerRoutes, AQueuedExplicitCommandGoesOutAlone) {
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "slow"}});
    auto r = co_await run(h);
    if (!r.stream) co_return;
    const auto command = proto::Invocation(proto::CommandInvocation{"review"}).invoke_link() + " src";
    // Every element is spelled as a std::string because a braced list in a range loop needs one
    // common type.
    for (const std::string& text : {std::string("first"), std::string("more"), command, std::string("second")}) {
      SessionInput input{text, {}, std::nullopt, std::nullopt};
      auto sending = r.inputs.send(std::move(input));
      (void)co_await std::move(sending);
    }
    // A single gathering covers all the turns: the posts expected below include the last queued
    // text, so the first Done comes only after the queue has been worked off.
    auto events = co_await until_done(*r.stream, std::chrono::seconds(40));
    const auto* done = done_of(events);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Completed) << dump(events);
  }());
  std::vector<std::string> turns;
  // Keeps only the posts that start a turn, leaving out those for the session and the model. Each
  // line is cut before its files field, dropping the message id that varies. A command line has no
  // such field, so it is kept whole, which is why only that expected line ends in a brace.
  for (const auto& line : posts())
    if (line.starts_with("/api/session/ses_fake/prompt") || line.starts_with("/api/session/ses_fake/command"))
      turns.push_back(line.substr(0, line.find(",\"files\"")));
  // Inside the raw strings \n is a backslash and a letter, the JSON escape for the blank line that
  // joins the two texts.
  EXPECT_EQ(turns, (std::vector<std::string>{R"(/api/session/ses_fake/prompt {"text":"hello")",
                                             R"(/api/session/ses_fake/prompt {"text":"first\n\nmore")",
                                             R"(/api/session/ses_fake/command {"name":"review","text":"src"})",
                                             R"(/api/session/ses_fake/prompt {"text":"second")"}));
}

// The same link form is tried with a command the server offers and with one it does not. The first
// goes to the command route with the rest of the prompt as its text, the second ends the run with
// an error.
TEST_F(OpenCodeNewerRoutes, AnExplicitCommandRunsAsOneOrIsRefusedWhenGone) {
  const auto link = [](std::string name) {
    return proto::Invocation(proto::CommandInvocation{std::move(name)}).invoke_link();
  };
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "reply"}});
    auto r = co_await run(h, link("review") + " src");
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream, std::chrono::seconds(20));
    EXPECT_TRUE(done_of(events) && done_of(events)->status == doc::DoneStatus::Completed) << dump(events);
  }());
  // 2.1.0 takes the command's name as "name".
  auto seen = posts();
  EXPECT_NE(std::ranges::find(seen, R"(/api/session/ses_fake/command {"name":"review","text":"src"})"), seen.end())
      << slurp(log);

  // Cleared so that the posts read at the end come from the second run alone.
  std::filesystem::remove(log);
  harness::testing::run([&]() -> rt::Awaitable<void> {
    auto h = harness({{"FAKE_OPENCODE_MODE", "reply"}});
    auto r = co_await run(h, link("gone") + " src");
    if (!r.stream) co_return;
    auto events = co_await until_done(*r.stream, std::chrono::seconds(20));
    const auto* done = done_of(events);
    EXPECT_TRUE(done && done->status == doc::DoneStatus::Errored &&
                done->error == "The selected OpenCode command /gone is no longer available in this project")
        << dump(events);
  }());
  seen = posts();
  // An unknown command must not fall back to being sent as ordinary prompt text, which the model
  // would then try to interpret.
  for (const auto& line : seen) EXPECT_FALSE(line.starts_with("/api/session/ses_fake/prompt")) << "nothing sent: " << line;
}

}  // namespace
}  // namespace tessarin::harness::opencode
