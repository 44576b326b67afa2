/*
 * Builds the settings each adapter uses to drain its child's standard error. Most adapters supply
 * just a log target and a flush signal. Two can also attach a callback that inspects lines: one
 * cancels a token on a prompt, the other feeds `FailureLines`, which remembers state between lines
 * and raises a shared flag.
 */
#include "harness/lines/adapter_drains.hpp"

#include <array>
#include <string>

#include "base/text/unicode.hpp"

namespace tessarin::harness {

namespace claude {
StderrDrain stderr_drain(FlushSignal flush) { return {"tessarin_harness::claude", std::move(flush), {}, {}}; }
}  // namespace claude

namespace codex {
StderrDrain stderr_drain(FlushSignal flush) { return {"tessarin_harness::codex", std::move(flush), {}, {}}; }
}  // namespace codex

namespace pi {
StderrDrain stderr_drain(FlushSignal flush) { return {"", std::move(flush), {}, {}}; }
}  // namespace pi

namespace cursor {
StderrDrain stderr_drain() { return {"tessarin_harness::cursor", std::nullopt, {}, {}}; }
}  // namespace cursor

namespace acp {

StderrDrain stderr_drain(FlushSignal flush, bool antigravity, rt::CancellationToken sign_in) {
  StderrDrain drain{"tessarin_harness::acp", std::move(flush), {}, {}};
  if (antigravity) {
    drain.after_push = [sign_in = std::move(sign_in)](const std::string& line) {
      // The match is case-sensitive, and each matching line cancels the token again.
      if (line.find(sign_in_prompt) != std::string::npos) sign_in.cancel();
    };
  }
  return drain;
}

}  // namespace acp

namespace opencode {

namespace {

// Expects lower-case, trimmed text. The trailing space keeps words such as "created" from
// matching.
bool starts_schema_change(std::string_view text) {
  return text.starts_with("create ") || text.starts_with("alter ") || text.starts_with("drop ");
}

// Written in lower case because they are searched for in the lowered line.
constexpr std::array<std::string_view, 6> fatal_marks = {
    "database is locked",    "sqlite_busy", "eaddrinuse", "address already in use", "failed to start server. is port",
    "only one usage of each socket address"};

}  // namespace

// "Failed query: CREATE TABLE t" fails at once. "Failed query:" alone sets `query_pending_`, and a
// following "ALTER TABLE t" then fails. A blank line between them keeps the wait; any other text
// ends it.
void FailureLines::check(std::string_view raw) {
  const std::string line = text::ascii_lower(raw);
  // A view into `line`, which must outlive it.
  const std::string_view trimmed = text::trim(line);
  bool failed_now = false;
  constexpr std::string_view failed_query = "failed query:";
  if (auto at = trimmed.find(failed_query); at != std::string_view::npos) {
    auto rest = text::trim(trimmed.substr(at + failed_query.size()));
    query_pending_ = rest.empty();
    failed_now = starts_schema_change(rest);
  } else if (!trimmed.empty()) {
    const bool was_pending = std::exchange(query_pending_, false);
    failed_now = was_pending && starts_schema_change(trimmed);
  }
  // Runs for query lines as well, so a harmless query that mentions a locked database still
  // counts.
  if (!failed_now)
    for (auto mark : fatal_marks)
      if (line.find(mark) != std::string::npos) {
        failed_now = true;
        break;
      }
  if (failed_now) failed_->store(true);
}

StderrDrain stderr_drain(FlushSignal flush, std::shared_ptr<std::atomic<bool>> failed) {
  // Shared ownership keeps the watch alive with the callback, and copies of the callback share one
  // `query_pending_`.
  auto watch = std::make_shared<FailureLines>(std::move(failed));
  return {"tessarin_harness::opencode", std::move(flush),
          [watch](const std::string& line) { watch->check(line); }, {}};
}

}  // namespace opencode

}  // namespace tessarin::harness
