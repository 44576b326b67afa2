// One open terminal: its shell, its input queue, the output it has sent
// (numbered events in a buffer of about 1 MiB of Base64), its subscribers
// and its program-status reports.
//
// Shared by the table and, for one operation, by whoever looked it up; the
// output task keeps only a weak reference. Every field lives under `mu`,
// which is held only for short steps (no I/O, no waiting): input is queued
// here and written by the terminal's writer task, so a program that does not
// read its input never holds up a caller.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/terminals/terminal_params.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/value.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/task.hpp"
#include "engine/terminals/program_status.hpp"
#include "rpc/error.hpp"

namespace tessarin::engine::terminals {

inline constexpr std::size_t output_buffer_limit = 1'048'576;
inline constexpr std::size_t exit_event_size = 16;
// A subscriber may fall as many events behind as the buffer holds, and
// never fewer than this (a fast program's batches can each fill it).
inline constexpr std::size_t subscriber_backlog_floor = 4;

using SubscriberItem = rpc::RpcResult<json::Value>;

// An action script of the engine's temporary folder, deleted when dropped.
class ActionScript {
public:
  explicit ActionScript(std::filesystem::path path) : path_(std::move(path)) {}
  ~ActionScript();
  ActionScript(const ActionScript&) = delete;
  ActionScript& operator=(const ActionScript&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

private:
  std::filesystem::path path_;
};

// The bytes waiting to go into the terminal, in the order they were given
// (input and status replies alike). Input is written at once, without
// blocking, while nothing waits before it; what the terminal does not take
// waits here for the writer task, which drains it as the terminal accepts.
struct InputQueue {
  // `direct`: a non-blocking descriptor of the controlling side; none to
  // leave every write to the writer task.
  explicit InputQueue(fs::UniqueFd direct = {}) : direct_(std::move(direct)) {}

  // "Terminal write failed: ..." once a write failed; "Terminal has
  // exited" once closed.
  Result<void> push(std::string bytes);
  // For the writer task: the next chunk (marked in flight), or none when
  // empty; `closed_out` once closed.
  std::optional<std::string> take(bool& closed_out);
  // The chunk taken last is written.
  void written();
  // Ends the queue after a failed write.
  void fail_with(std::string text);
  void close();

  rt::Notify wake;

private:
  std::mutex mu_;
  fs::UniqueFd direct_;                 // under mu_
  std::deque<std::string> chunks_;      // under mu_
  bool in_flight_ = false;              // under mu_
  bool closed_ = false;                 // under mu_
  std::optional<std::string> failure_;  // under mu_: why the writer stopped
};

// The error that ends a subscriber's stream when it took its events more
// slowly than the terminal made them; subscribing after `after_seq`, the
// last event it was given, goes on where it left off.
std::string fell_behind_text(std::uint64_t after_seq);

// The error that is the only item of a stream subscribed after `after_seq`
// when the buffer no longer holds the event after it: `oldest_kept` is the
// first seq it holds. Subscribing without afterSeq replays what is kept.
std::string output_gap_text(std::uint64_t after_seq, std::uint64_t oldest_kept);

struct BufferedEvent {
  api::TerminalEvent event;
  std::size_t size = 0;
};

class Terminal {
public:
  Terminal(std::string id, rt::Instant now, fs::UniqueFd master, fs::UniqueFd killer,
           std::shared_ptr<InputQueue> writer, std::unique_ptr<ActionScript> script);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& id() const noexcept { return id_; }

  // Drops the subscribers, sends SIGHUP to a shell that has not exited and
  // deletes the action script; neither marks the terminal exited nor makes
  // an exit event.
  void kill();

  // With `mu` held: numbers nothing (the caller set the seq), buffers the
  // event within the limit (never dropping the newest), sends it to every
  // subscriber, and on the exit event ends them and marks the terminal
  // exited. A subscriber that has as many events not taken yet as the
  // buffer holds (subscriber_backlog_floor at least) gets, instead of this
  // event, the error of fell_behind_text naming the seq before it, and is
  // dropped.
  void push_event_locked(api::TerminalEvent event, rt::Instant now);
  // With `mu` held: a channel already holding the buffered events after
  // `after_seq`; still subscribed, for the live events after `after_seq`,
  // unless the terminal has exited. When
  // `after_seq` is not 0 and the buffer's oldest event comes later than the
  // one after it, the channel holds only the error of output_gap_text.
  rt::Receiver<SubscriberItem> subscribe_locked(std::uint64_t after_seq, rt::Instant now);
  // Tasks that end with the terminal (its reader, writer, output and exit
  // wait); aborted when it is killed or released.
  void own_task(rt::AbortHandle task);

  std::mutex mu;
  // Everything below is under mu.
  ProgramStatusScanner scanner;
  std::optional<std::string> chat_id;
  rt::Instant last_activity;
  ReplyWindow replies;
  std::optional<UtcTime> session_time;
  std::uint64_t seq = 0;
  std::size_t buffered_size = 0;
  std::deque<BufferedEvent> buffer;
  // Unbounded channels that never hold more than the buffer's events, each
  // with the seq it subscribed after: a later event only reaches it.
  struct Subscriber {
    rt::Sender<SubscriberItem> sender;
    std::uint64_t after_seq = 0;
  };
  std::vector<Subscriber> subscribers;
  fs::UniqueFd master;  // for resizing; none once the shell exited
  std::shared_ptr<InputQueue> writer;  // none once the shell exited
  std::unique_ptr<ActionScript> script;
  bool exited = false;

private:
  void abort_tasks();

  const std::string id_;
  fs::UniqueFd killer_;  // a pidfd of the shell
  std::mutex tasks_mu_;
  std::vector<rt::AbortHandle> tasks_;  // under tasks_mu_
};

}  // namespace tessarin::engine::terminals
