// How each agent adapter drains its child's standard error: the log target,
// whether a flush signal is fired, and the adapters' own watches on the
// lines (OpenCode's failure lines, the Antigravity sign-in prompt).
//
// The returned `StderrDrain` values are handed to `drain_stderr`, which runs
// their watches on its one task; the flags and tokens they set are safe to
// read from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "base/runtime/cancellation.hpp"
#include "harness/lines/stderr_tail.hpp"

namespace tessarin::harness {

namespace claude {
StderrDrain stderr_drain(FlushSignal flush);
}
namespace codex {
StderrDrain stderr_drain(FlushSignal flush);
}
namespace pi {
// Pi's standard error is recorded but not logged.
StderrDrain stderr_drain(FlushSignal flush);
}
namespace cursor {
// Cursor's session keeps no flush signal.
StderrDrain stderr_drain();
}

namespace acp {
inline constexpr std::string_view sign_in_prompt = "Open the following link to authenticate the ACP server";

// For the Antigravity agent a line holding the sign-in prompt cancels
// `sign_in` once it is in the tail; other agents watch nothing.
StderrDrain stderr_drain(FlushSignal flush, bool antigravity, rt::CancellationToken sign_in);
}  // namespace acp

namespace opencode {

// Spots the lines of an OpenCode server that mean it cannot go on: a failed
// schema query (on the same line or the next), a locked database, a port in
// use. Sets the shared flag and never clears it. One drain task at a time.
class FailureLines {
public:
  explicit FailureLines(std::shared_ptr<std::atomic<bool>> failed) : failed_(std::move(failed)) {}
  void check(std::string_view line);

private:
  std::shared_ptr<std::atomic<bool>> failed_;
  // A "failed query:" line that had the query on the next line.
  bool query_pending_ = false;
};

StderrDrain stderr_drain(FlushSignal flush, std::shared_ptr<std::atomic<bool>> failed);

}  // namespace opencode

}  // namespace tessarin::harness
