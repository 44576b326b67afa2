/*
 * Tests the short record of an agent's latest standard-error lines and the messages built from it.
 * push trims and stores a line, and joined returns the text, or nothing while the record is empty.
 * drain_stderr fills a tail from a pipe and fires a flush signal, and wait_flushed waits on such a
 * signal for a limited time. The exit messages join a readable exit status with the tail.
 */
#include <string>

#include <gtest/gtest.h>

#include "harness/lines/stderr_tail.hpp"
#include "harness/process/command.hpp"
#include "harness/process/child.hpp"
#include "harness/process/exit_status.hpp"
#include "harness/support/run.hpp"

namespace tessarin::harness {
namespace {

using namespace std::chrono_literals;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(StderrTail, KeepsTheNewestSixTrimmedLines) {
  StderrTail tail;
  EXPECT_FALSE(tail.joined());
  tail.push("   ");
  // U+3000 and the U+00A0 below are spaces outside ASCII, so trimming has to know Unicode white
  // space.
  tail.push("\u3000\t\n");
  EXPECT_FALSE(tail.joined()) << "blank lines are not recorded";
  for (int i = 1; i <= 8; ++i) tail.push("  line " + std::to_string(i) + "\u00A0 ");
  EXPECT_EQ(tail.joined(), "line 3\nline 4\nline 5\nline 6\nline 7\nline 8");
}

TEST(StderrTail, CopiesShareTheLines) {
  StderrTail tail;
  StderrTail clone = tail;
  clone.push("x");
  EXPECT_EQ(tail.joined(), "x");
}

TEST(StderrTail, CutsLinesByCharactersAndJoinedTextByBytes) {
  StderrTail two_byte;
  two_byte.push(repeat("\u00E9", 1000));
  EXPECT_EQ(two_byte.joined(), repeat("\u00E9", 700));  // 1400 bytes: no byte cut

  StderrTail four_byte;
  four_byte.push(repeat("\U0001F600", 701));
  // 700 characters kept (2800 bytes), then the join keeps the last 1400 bytes.
  EXPECT_EQ(four_byte.joined(), repeat("\U0001F600", 350));

  StderrTail three_byte;
  // 700 characters make 2100 bytes, so keeping the last 1400 would start at byte 700, one byte
  // into a character (3 × 233 = 699). Starting at 702 leaves 1398 bytes, which is 466 whole
  // characters.
  three_byte.push(repeat("\u20AC", 700));
  // The cut at byte 700 falls inside a character and moves on to byte 702.
  EXPECT_EQ(three_byte.joined(), repeat("\u20AC", 466));
}

TEST(StderrTail, WaitFlushedTakesAStoredPermitAndGivesUpAfter200ms) {
  boost::asio::io_context ctx;
  // The callback polls the context, so handlers that become due during advance have run by the
  // time it returns.
  rt::SimClock clock([&] { ctx.poll(); });
  auto signal = StderrTail::new_flush_signal();
  bool done = false;
  auto wait = [&] {
    done = false;
    boost::asio::co_spawn(ctx, StderrTail::wait_flushed(signal, clock), [&](std::exception_ptr) { done = true; });
    // poll marks the context as stopped once no work is left, and without a restart the next wait
    // would not run at all.
    ctx.restart();
    ctx.poll();
  };
  // Fired before anyone waits, so the signal has to store a permit for the wait that follows.
  signal.fire();
  wait();
  EXPECT_TRUE(done) << "a drain that already ended releases the wait at once";
  // The permit was used up: the next wait runs into the limit.
  wait();
  EXPECT_FALSE(done);
  clock.advance(199ms);
  EXPECT_FALSE(done);
  clock.advance(1ms);
  EXPECT_TRUE(done);
  // A fire during the wait releases it.
  wait();
  signal.fire();
  ctx.poll();
  EXPECT_TRUE(done);
}

TEST(ExitStatusText, RawStatuses) {
  // These are raw wait statuses: the exit code sits in the second byte, so 0x100 is code 1, and a
  // signal number sits in the low bits, so 9 is signal 9. The low byte 0x7F of 0x137F marks a
  // stopped process, which has neither exited nor been killed.
  EXPECT_EQ(process::exit_status_text(0x100), "exit code 1");
  EXPECT_EQ(process::exit_status_text(0), "exit code 0");
  EXPECT_EQ(process::exit_status_text(9), "killed by signal 9");
  EXPECT_EQ(process::exit_status_text(0x137F), "unknown exit");
  EXPECT_EQ(process::exit_status_text(std::nullopt), "still running");
}

TEST(ExitErrorMessage, WithAndWithoutTail) {
  StderrTail tail;
  EXPECT_EQ(exit_error_message("Codex", 9, tail), "Codex exited unexpectedly (killed by signal 9)");
  // The credential after "Bearer" must not reach the message, while the words around it stay
  // readable.
  tail.push("failed: Authorization: Bearer abcdef");
  EXPECT_EQ(exit_error_message("Codex", 0x200, tail),
            "Codex exited unexpectedly (exit code 2): failed: Authorization: Bearer [REDACTED]");
}

TEST(DrainStderr, RecordsMaskedLinesAndFiresFlush) {
  process::Command cmd("/bin/sh", env::Environment::from_process());
  // The octal escape makes printf write the byte 0xFF, which is never valid in UTF-8, so the tail
  // must show U+FFFD in its place.
  cmd.args = {"-c",
              "echo 'starting up' >&2; echo '' >&2; echo 'using --api-key=s3cr3tvalue' >&2; "
              "printf 'fatal: \\377 bad\\n' >&2; exit 3"};
  cmd.stdin_mode = process::Stdio::null;
  cmd.stderr_mode = process::Stdio::pipe;
  auto child = process::spawn(cmd);
  ASSERT_TRUE(child) << child.error().chain_text();
  StderrTail tail;
  auto flush = StderrTail::new_flush_signal();
  std::vector<std::string> seen;
  testing::run(drain_stderr(std::move(child->stderr_pipe), tail,
                            {"tessarin_harness::test", flush, [&](const std::string& l) { seen.push_back(l); }, {}}));
  EXPECT_TRUE(flush.try_take());
  // The callback gets all four lines, the blank one included, and gets them before masking. The
  // tail keeps three: the blank line is dropped and the key's value is masked.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2], "using --api-key=s3cr3tvalue");
  EXPECT_EQ(tail.joined(), "starting up\nusing --api-key=[redacted]\nfatal: \uFFFD bad");
  // Waited for after the drain has read to the end, and the status then gives the exit code 3 in
  // the message below.
  auto status = child->wait_blocking();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_error_message("Claude Code", *status, tail),
            "Claude Code exited unexpectedly (exit code 3): starting up\nusing --api-key=[redacted]\n"
            "fatal: \uFFFD bad");
}

}  // namespace
}  // namespace tessarin::harness
