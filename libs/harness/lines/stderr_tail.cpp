/*
 * Keeps a child's last standard error lines and quotes them when it exits unexpectedly.
 * drain_stderr masks each line before push stores it, and exit_error_message scrubs the joined
 * tail a second time. The flush signal fires only after the read loop has ended, so a caller that
 * waits for it before asking for the tail finds the final lines there.
 */
#include "harness/lines/stderr_tail.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/lines/lossy_lines.hpp"
#include "harness/masking/redact.hpp"
#include "harness/process/exit_status.hpp"

namespace tessarin::harness {

using namespace std::chrono_literals;

void StderrTail::push(std::string_view line) const {
  auto trimmed = text::trim(line);
  if (trimmed.empty()) return;
  std::string kept(text::first_chars(trimmed, max_line_chars));
  // Trimming and cutting are done before the lock is taken, which keeps the critical section to
  // the queue itself.
  std::lock_guard lock(state_->mutex);
  state_->lines.push_back(std::move(kept));
  while (state_->lines.size() > max_lines) state_->lines.pop_front();
}

std::optional<std::string> StderrTail::joined() const {
  std::deque<std::string> lines;
  {
    // Copies under the lock and joins outside it, so a push never waits for the string building.
    std::lock_guard lock(state_->mutex);
    lines = state_->lines;
  }
  if (lines.empty()) return std::nullopt;
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  // Drops the oldest text: at 1500 bytes the cut falls at offset 100 or the next character
  // boundary.
  if (out.size() > max_joined_bytes) out.erase(0, text::next_char_boundary(out, out.size() - max_joined_bytes));
  return out;
}

boost::asio::awaitable<void> StderrTail::wait_flushed(FlushSignal signal, const rt::Clock& clock) {
  // A drain that is stuck must not hold up the exit report: give up quietly.
  (void)co_await rt::with_timeout(clock, 200ms, signal.notify().notified());
}

boost::asio::awaitable<void> drain_stderr(fs::UniqueFd pipe, StderrTail tail, StderrDrain options) {
  LossyLines lines(std::move(pipe));
  for (;;) {
    auto line = co_await lines.next_line();
    if (!line || !*line) break;
    // Both hooks get the raw line, not the masked one, so they must not log or keep it as it is.
    if (options.inspect) options.inspect(**line);
    // Agents print tokens and sign-in links on standard error; nothing of
    // it reaches a log or an error text unmasked.
    auto masked = redact::redact_text(**line);
    if (!options.log_target.empty()) LOG_DEBUG(options.log_target, fmt::format("stderr: {}", masked));
    tail.push(masked);
    if (options.after_push) options.after_push(**line);
  }
  if (options.flush) options.flush->fire();
}

std::string exit_error_message(std::string_view name, std::optional<int> raw_status, const StderrTail& tail) {
  auto status = process::exit_status_text(raw_status);
  auto joined = tail.joined();
  if (!joined) return fmt::format("{} exited unexpectedly ({})", name, status);
  return fmt::format("{} exited unexpectedly ({}): {}", name, status, scrub_tokens(*joined));
}

}  // namespace tessarin::harness
