// `PiRpc`: the JSON-lines channel to a `pi` child in RPC mode. A writer task
// drains an unbounded queue of commands onto Pi's standard input, one whole
// line each; a reader task splits Pi's standard output into lines of at most
// the line cap, parses each (repairing escaped lone surrogates) and puts the
// frames into a bounded inbound queue of 256 items, which holds Pi back when
// the session falls behind. Either task ends by putting its error as the
// queue's last item from it.
//
// `PiWriter` handles are copyable and safe from any task; the inbound queue
// has one consumer, the owner of the `PiRpc`. Dropping the `PiRpc` ends the
// reader; the writer ends once it has written what was queued and every
// writer handle is gone (or at once on `shutdown`).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/fs/unique_fd.hpp"
#include "base/json/value.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/task.hpp"
#include "harness/adapter/harness_error.hpp"

namespace tessarin::harness::pi {

inline constexpr std::size_t rpc_line_cap = 32 * 1024 * 1024;
inline constexpr std::size_t inbound_capacity = 256;

// A frame Pi wrote, or why there will be no more from that task.
using InboundItem = HarnessResult<json::Value>;

class PiWriter {
public:
  PiWriter() = default;
  PiWriter(rt::Sender<json::Value> out, std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : out_(std::move(out)), counter_(std::move(counter)) {}

  // Queues one line without waiting; "Pi stdin closed" once the writer ended.
  HarnessResult<void> enqueue(json::Value value) const;
  // Gives the command its id ("tessarin-<n>", replacing an "id" in place or
  // appended last) and queues it; the id.
  HarnessResult<std::string> send_command(json::Object command) const;

private:
  rt::Sender<json::Value> out_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// One output line as a frame: plain JSON, else JSON once escaped lone
// surrogates became U+FFFD. An error for a line that is neither.
Result<json::Value> parse_rpc_line(std::string_view line);

// The reader task's loop over Pi's standard output (exposed for benches and
// tests that drive it over their own pipe).
rt::Awaitable<void> rpc_reader(fs::UniqueFd stdout_pipe, rt::Sender<InboundItem> inbound, std::size_t line_cap);
// The writer task's loop onto Pi's standard input.
rt::Awaitable<void> rpc_writer(fs::UniqueFd stdin_pipe, rt::Receiver<json::Value> outbound,
                               rt::Sender<InboundItem> inbound);

class PiRpc {
public:
  // Starts both tasks on `ex`.
  static PiRpc start(const rt::Executor& ex, fs::UniqueFd stdin_pipe, fs::UniqueFd stdout_pipe,
                     std::size_t line_cap = rpc_line_cap);
  PiRpc() = default;
  PiRpc(PiRpc&&) noexcept = default;
  PiRpc& operator=(PiRpc&&) noexcept = default;
  PiRpc(const PiRpc&) = delete;
  PiRpc& operator=(const PiRpc&) = delete;
  ~PiRpc();

  const PiWriter& writer() const { return writer_; }
  rt::Receiver<InboundItem>& inbound() { return inbound_; }
  // Ends the writer task, which closes Pi's standard input.
  void shutdown();

private:
  PiWriter writer_;
  rt::Receiver<InboundItem> inbound_;
  rt::JoinHandle<void> reader_;
  rt::JoinHandle<void> writer_task_;
};

}  // namespace tessarin::harness::pi
