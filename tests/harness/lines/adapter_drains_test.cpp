// The adapters' own watches on their agents' standard error.
#include "harness/lines/adapter_drains.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/support/run.hpp"

namespace tessarin::harness {
namespace {

// A watch remembers things from line to line: "failed query:" with nothing after it waits for the
// next line that is not blank. That one line decides, so "select 1" ends the wait and the "create
// table" after it has no effect. Statements that change the schema set the flag, while a query of
// data does not. The words match in either letter case.
TEST(OpencodeFailureLines, WhichLinesMeanTheServerCannotGoOn) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"plain output", {"INFO server listening on 127.0.0.1:4096", "ready"}, false},
      {"failed schema query on the line", {"ERROR Failed query: CREATE TABLE session (id text)"}, true},
      {"failed query of data", {"  failed query:   select * from session"}, false},
      {"query on the next line", {"Failed query:", "  ALTER TABLE x ADD y"}, true},
      {"next line is no schema change", {"failed query:", "select 1", "create table later"}, false},
      {"blank lines keep the query pending", {"failed query:  ", "   ", "DROP TABLE t"}, true},
      {"a query needs a space after its verb", {"failed query: createtable"}, false},
      {"database locked", {"Error: SQLITE_BUSY: database is locked"}, true},
      {"port in use", {"listen EADDRINUSE: address already in use :::4096"}, true},
      {"port question", {"Failed to start server. Is port 4096 in use?"}, true},
      {"windows socket", {"Only one usage of each socket address is normally permitted"}, true},
      {"stays set", {"database is locked", "all good now"}, true},
  };
  for (const auto& c : cases) {
    // Each case gets a new flag and a new watch, since a set flag or a pending query would carry
    // over into the next one.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    opencode::FailureLines watch(failed);
    for (const auto& line : c.lines) watch.check(line);
    // Read after the last line, so a flag that a later ordinary line had cleared would show here.
    EXPECT_EQ(failed->load(), c.failed) << c.name;
  }
}

// Runs `drain` over what a shell writes on its standard error.
StderrTail drain_from(const std::string& script, StderrDrain drain) {
  process::Command cmd("/bin/sh", env::Environment::from_process());
  cmd.args = {"-c", script};
  cmd.stdin_mode = process::Stdio::null;
  cmd.stderr_mode = process::Stdio::pipe;
  auto child = process::spawn(cmd);
  EXPECT_TRUE(child) << child.error().chain_text();
  // Copies of a tail share their lines, so this one holds what the drain records even if it is
  // passed a copy.
  StderrTail tail;
  // The drain runs until the shell closes its standard error, and only then is the child waited
  // for. Waiting first could block for good once a script had filled the pipe.
  testing::run(drain_stderr(std::move(child->stderr_pipe), tail, std::move(drain)));
  (void)child->wait_blocking();
  return tail;
}

TEST(AdapterDrains, OpencodeDrainSetsTheSessionFlagAndKeepsTheLines) {
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto flush = StderrTail::new_flush_signal();
  // The query and its statement arrive as separate lines, so the drain must keep one watch for the
  // whole stream.
  auto tail = drain_from("echo 'failed query:' >&2; echo 'create index i on t(x)' >&2",
                         opencode::stderr_drain(flush, failed));
  EXPECT_TRUE(failed->load());
  // A fired signal stores its permit, so it can still be taken here, after the drain has ended.
  EXPECT_TRUE(flush.try_take());
  EXPECT_EQ(tail.joined(), "failed query:\ncreate index i on t(x)");
}

TEST(AdapterDrains, OnlyAntigravityCancelsItsSignInOnThePrompt) {
  const std::string script =
      "echo 'starting' >&2; echo 'Open the following link to authenticate the ACP server: https://x.test/a' >&2";
  rt::CancellationToken antigravity_sign_in;
  auto flush = StderrTail::new_flush_signal();
  // The boolean marks the adapter as Antigravity. The same script runs again below with false and
  // must leave its token alone.
  auto tail = drain_from(script, acp::stderr_drain(flush, true, antigravity_sign_in));
  EXPECT_TRUE(antigravity_sign_in.is_cancelled());
  EXPECT_TRUE(flush.try_take());
  ASSERT_TRUE(tail.joined());
  // The prompt is recorded in the tail as well as cancelling the sign-in, so it can still appear
  // in an error text.
  EXPECT_NE(tail.joined()->find("Open the following link"), std::string::npos);

  rt::CancellationToken other_sign_in;
  (void)drain_from(script, acp::stderr_drain(StderrTail::new_flush_signal(), false, other_sign_in));
  EXPECT_FALSE(other_sign_in.is_cancelled());

  // Even with the flag on, a line that merely resembles the prompt does not cancel.
  rt::CancellationToken quiet;
  (void)drain_from("echo 'Open the link' >&2", acp::stderr_drain(StderrTail::new_flush_signal(), true, quiet));
  EXPECT_FALSE(quiet.is_cancelled());
}

TEST(AdapterDrains, LogTargetsAndFlushSignalsPerAdapter) {
  auto flush = StderrTail::new_flush_signal();
  EXPECT_EQ(claude::stderr_drain(flush).log_target, "tessarin_harness::claude");
  EXPECT_EQ(codex::stderr_drain(flush).log_target, "tessarin_harness::codex");
  EXPECT_EQ(pi::stderr_drain(flush).log_target, "") << "Pi's lines are not logged";
  EXPECT_TRUE(pi::stderr_drain(flush).flush.has_value());
  EXPECT_EQ(cursor::stderr_drain().log_target, "tessarin_harness::cursor");
  // The other drains here are given a flush signal; this one has none, so there is nothing to wait
  // on for its last lines.
  EXPECT_FALSE(cursor::stderr_drain().flush.has_value());
}

}  // namespace
}  // namespace tessarin::harness
