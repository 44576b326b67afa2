// A parked runtime and a new run request: kept, reconfigured or replaced by
// a new runtime that resumes the agent's own session.
#include <fstream>

#include <gtest/gtest.h>

#include "engine/sessions/support.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

class Verdicts : public SessionsTest {};

TEST_F(Verdicts, ComparisonOfRunRequests) {
  SessionMock adapter(clock);
  LiveRuntime runtime;
  runtime.kind = doc::HarnessKind::Mock;
  // The adapter lives on the stack, so the pointer gets a deleter that does nothing. It is
  // declared before the runtime and therefore outlives it.
  runtime.harness = std::shared_ptr<harness::Harness>(&adapter, [](harness::Harness*) {});
  runtime.start = request("first");

  // Each request starts from the same "next" prompt. As a new prompt alone means Keep, any other
  // verdict comes from the one field changed here.
  auto changed = [&](auto change) {
    auto r = request("next");
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    doc::HarnessKind kind;
    harness::SessionStart next;
    StartVerdict verdict;
  };
  const Case cases[] = {
      {"only the prompt differs", doc::HarnessKind::Mock, request("next"), StartVerdict::Keep},
      {"another model", doc::HarnessKind::Mock, changed([](auto& r) { r.model = "mock-fable-5"; }),
       StartVerdict::Reconfigure},
      {"another reasoning level", doc::HarnessKind::Mock,
       changed([](auto& r) { r.reasoning = doc::ReasoningLevel::High; }), StartVerdict::Reconfigure},
      {"approvals switched off", doc::HarnessKind::Mock, changed([](auto& r) { r.auto_approve = true; }),
       StartVerdict::Restart},
      {"another folder", doc::HarnessKind::Mock, changed([](auto& r) { r.cwd = "/elsewhere"; }),
       StartVerdict::Restart},
      {"another agent", doc::HarnessKind::Codex, request("next"), StartVerdict::Restart},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime.compare_start(c.kind, c.next), c.verdict) << c.name;
}

TEST_F(Verdicts, KeepReconfigureAndRestartOfAParkedRuntime) {
  auto& mock = use_session_mock();
  make_sessions();
  auto first = start("chat-1", "first", "msg-1");

  // Keep: the runtime takes the message as it is.
  EXPECT_EQ(start("chat-1", "second", "msg-2"), first);
  // Keeping the runtime leaves its stored request as it was: the second message was delivered, but
  // the prompt is still the first's.
  EXPECT_EQ(sessions->last_run_request("chat-1")->prompt, "first");

  // Reconfigure: it takes it with the changed request, which it keeps.
  auto reconfigured = turn("chat-1", "third", "msg-3");
  reconfigured.request.model = "mock-fable-5";
  EXPECT_EQ(start(reconfigured), first);
  // The first message started the run through its request, so the inputs hold only the second and
  // third, and index 1 is the third.
  ASSERT_EQ(mock.inputs.size(), 2u);
  ASSERT_TRUE(mock.inputs[1].replacement);
  EXPECT_EQ(mock.inputs[1].replacement->model, "mock-fable-5");
  EXPECT_EQ(sessions->last_run_request("chat-1")->model, "mock-fable-5");

  // Restart: a new runtime, resuming the agent's session, once the old
  // one is gone.
  auto restarted = turn("chat-1", "fourth", "msg-4");
  // Repeats the model the runtime now holds, which leaves the approval switch as the only change
  // that can force the restart.
  restarted.request.model = "mock-fable-5";
  restarted.request.auto_approve = true;
  auto second = start(restarted);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(mock.runs, 2);
  // Two runs were started in all, but one is alive: the old one has ended.
  EXPECT_EQ(mock.alive, 1);
  EXPECT_EQ(mock.requests.back().resume, "mock-session-1");
  // Four messages with one reply each; the restart neither lost nor repeated an entry.
  EXPECT_EQ(transcript("chat-1").size(), 8u);
}

TEST_F(Verdicts, ChangedCredentialsOrProgramReplaceAParkedRuntime) {
  auto& mock = use_session_mock();
  auto program = dir / "bin" / "mock-agent";
  std::filesystem::create_directories(program.parent_path());
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // first start looks at the program.
  std::ofstream(program) << "v1";
  mock.program = program;
  credentials->value = "cred-1";
  make_sessions();
  auto first = start("chat-1", "first", "msg-1");

  credentials->value = "cred-2";
  auto second = start("chat-1", "second", "msg-2");
  // The run request differs only in its prompt, which alone would keep the runtime, so the changed
  // credentials are what replace it.
  EXPECT_NE(second, first);
  EXPECT_EQ(mock.runs, 2);

  // The same credentials, the same program: kept.
  EXPECT_EQ(start("chat-1", "third", "msg-3"), second);

  // The program replaced on disk (an update): replaced.
  std::ofstream(program) << "version two";
  auto third = start("chat-1", "fourth", "msg-4");
  EXPECT_NE(third, second);
  // Four messages took three runs, because the third was taken by the runtime already parked.
  EXPECT_EQ(mock.runs, 3);
  EXPECT_EQ(mock.alive, 1);
}

TEST_F(Verdicts, ExecutableFingerprintFollowsTheFile) {
  SessionMock adapter(clock);
  EXPECT_EQ(executable_fingerprint(adapter), std::nullopt);  // no program
  auto program = dir / "agent";
  std::ofstream(program) << "v1";
  adapter.program = program;
  auto before = executable_fingerprint(adapter);
  ASSERT_TRUE(before);
  // Only the resolved path and the colon are pinned. The path is made canonical because the test
  // folder may be reached through a symbolic link.
  EXPECT_TRUE(before->starts_with(std::filesystem::canonical(program).string() + ":"));
  // The content grows from 2 to 11 bytes, so the file's size changes even if both writes get the
  // same timestamp.
  std::ofstream(program) << "version two";
  EXPECT_NE(executable_fingerprint(adapter), before);
  std::filesystem::remove(program);
  // A program path whose file is gone gives no fingerprint, the same result as having no program
  // at all.
  EXPECT_EQ(executable_fingerprint(adapter), std::nullopt);
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
