// The last lines an agent child wrote on standard error, kept so that error
// messages can quote what it said before it died; the flush signal that tells
// the reader the drain has seen the end; the drain task that joins them; and
// the message of an agent that exited unexpectedly.
//
// StderrTail is a shared handle: copies refer to the same lines, and every
// method is safe for concurrent use (each holds the lock for one push or
// copy). FlushSignal is shared the same way.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/fs/unique_fd.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"

namespace tessarin::harness {

// A notification with one stored permit: a fire while nobody waits is kept
// for the next wait.
class FlushSignal {
public:
  FlushSignal() : notify_(std::make_shared<rt::Notify>()) {}
  void fire() const { notify_->notify_one(); }
  // Takes the permit when it is there.
  bool try_take() const { return notify_->try_take(); }
  rt::Notify& notify() const { return *notify_; }

private:
  std::shared_ptr<rt::Notify> notify_;
};

class StderrTail {
public:
  static constexpr std::size_t max_lines = 6;
  static constexpr std::size_t max_line_chars = 700;
  static constexpr std::size_t max_joined_bytes = 1400;

  StderrTail() : state_(std::make_shared<State>()) {}

  // Records one line: trimmed, blank lines dropped, cut to 700 characters;
  // only the newest 6 lines are kept.
  void push(std::string_view line) const;
  // The kept lines, oldest first, joined with "\n" and cut to their last
  // 1400 bytes (on a character boundary); absent when there are none.
  std::optional<std::string> joined() const;

  static FlushSignal new_flush_signal() { return FlushSignal(); }
  // Waits until the drain fired `signal`, at most 200 ms; gives up silently.
  static boost::asio::awaitable<void> wait_flushed(FlushSignal signal,
                                                   const rt::Clock& clock);

private:
  struct State {
    std::mutex mutex;
    std::deque<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

// How an adapter drains its child's standard error.
struct StderrDrain {
  // Where each line is logged at debug level as "stderr: {}"; no log when
  // empty.
  std::string log_target;
  // Fired once at the end, when given.
  std::optional<FlushSignal> flush;
  // Sees each line as read, before it is recorded (adapters that watch
  // standard error for failures of their own).
  std::function<void(const std::string&)> inspect;
  // Sees each line after it was recorded (watches whose reaction should
  // find the line already in the tail).
  std::function<void(const std::string&)> after_push;
};

// Reads the pipe to its end, logging and recording each line with its
// credentials masked; a read error ends it like the end of the stream.
boost::asio::awaitable<void> drain_stderr(fs::UniqueFd pipe, StderrTail tail, StderrDrain options);

// "{name} exited unexpectedly ({status})", followed by ": " and the masked
// tail when the tail holds anything.
std::string exit_error_message(std::string_view name, std::optional<int> raw_status, const StderrTail& tail);

}  // namespace tessarin::harness
