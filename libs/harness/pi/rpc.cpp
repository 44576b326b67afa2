/*
 * Moves JSON lines between the child's pipes and two in-process queues. One task splits stdout
 * into lines and sends the parsed frames inbound; another takes queued values and writes each as a
 * line to stdin. Both tasks report pipe failures through the same inbound channel, so the consumer
 * meets errors in sequence with the frames.
 */
#include "harness/pi/rpc.hpp"

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "harness/claude/wire.hpp"

namespace tessarin::harness::pi {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "tessarin_harness::pi";

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

}  // namespace

// The queue is unbounded, so this does not wait for room. Success means queued, not written: a
// later write failure shows up as an inbound error item.
HarnessResult<void> PiWriter::enqueue(json::Value value) const {
  if (out_.try_send(std::move(value)) != rt::TrySend::sent) return harness_fail(HarnessError::protocol("Pi stdin closed"));
  return {};
}

HarnessResult<std::string> PiWriter::send_command(json::Object command) const {
  // The counter is shared between copies of the writer, so ids stay unique across them; the first
  // is "tessarin-1". A failed enqueue still uses up its number.
  const std::uint64_t n = counter_->fetch_add(1);
  std::string id = "tessarin-" + std::to_string(n);
  command.set("id", id);
  if (auto queued = enqueue(std::move(command)); !queued) return harness_fail(std::move(queued.error()));
  return id;
}

// Claude Code's lines need the same repair: escaped lone surrogates, which
// the JSON parser refuses, become U+FFFD and a valid pair stays.
Result<json::Value> parse_rpc_line(std::string_view line) { return claude::parse_line(line); }

rt::Awaitable<void> rpc_reader(fs::UniqueFd stdout_pipe, rt::Sender<InboundItem> inbound, std::size_t line_cap) {
  // `release` gives the descriptor to the stream, which closes it when the coroutine ends.
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, stdout_pipe.release());
  std::array<char, 8192> buffer{};
  std::string line;
  bool skipping = false;
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n == 0) {
      // Cancellation is rethrown so that an aborted task ends as cancelled and does not report a
      // pipe failure.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      // A last line without its newline is never parsed.
      if (!ec || ec == asio::error::eof) {
        co_await inbound.send(harness_fail(HarnessError::protocol("Pi stdout closed")));
      } else {
        co_await inbound.send(harness_fail(HarnessError::io(Error("cannot read Pi's output", ec))));
      }
      co_return;
    }
    std::string_view rest(buffer.data(), n);
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const bool ends_line = nl != std::string_view::npos;
      // The chunk keeps its newline, or is the whole remainder when the line continues in the next
      // read; `line` carries the partial text across reads.
      const std::string_view chunk = ends_line ? rest.substr(0, nl + 1) : rest;
      rest.remove_prefix(chunk.size());
      if (skipping) {
        skipping = !ends_line;
        continue;
      }
      // Tested before appending, so `line` never grows past the cap. The newline counts: with a
      // cap of 10, nine characters and a newline pass, ten and a newline are dropped. If the
      // newline is already in this chunk, skipping stays off and the next line is read normally.
      if (line.size() + chunk.size() > line_cap) {
        LOG_WARN(log_target, fmt::format("Pi RPC frame over {} MiB dropped", line_cap / (1024 * 1024)));
        line.clear();
        skipping = !ends_line;
        continue;
      }
      line.append(chunk);
      if (!ends_line) continue;
      std::string_view text(line);
      text.remove_suffix(1);
      if (!is_blank(text)) {
        if (auto frame = parse_rpc_line(text)) {
          // The inbound channel is bounded, so a slow consumer pauses reading here. A failed send
          // means the receiver is gone, and the task ends.
          if (!co_await inbound.send(InboundItem(std::move(*frame)))) co_return;
        } else {
          LOG_WARN(log_target, "unparseable Pi RPC line skipped");
        }
      }
      line.clear();
    }
  }
}

rt::Awaitable<void> rpc_writer(fs::UniqueFd stdin_pipe, rt::Receiver<json::Value> outbound,
                               rt::Sender<InboundItem> inbound) {
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, stdin_pipe.release());
  for (;;) {
    auto value = co_await outbound.recv();
    // The queue is closed and drained. Returning destroys the stream, which closes Pi's stdin.
    if (!value) co_return;
    std::string bytes = json::write(*value);
    bytes.push_back('\n');
    // `async_write` completes only after all bytes are written or an error occurs, so lines cannot
    // interleave; `bytes` has to stay alive until then.
    auto [ec, written] = co_await asio::async_write(out, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (ec) {
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      co_await inbound.send(harness_fail(HarnessError::io(Error("cannot write to Pi's input", ec))));
      co_return;
    }
  }
}

PiRpc PiRpc::start(const rt::Executor& ex, fs::UniqueFd stdin_pipe, fs::UniqueFd stdout_pipe, std::size_t line_cap) {
  PiRpc rpc;
  auto outbound = rt::unbounded_channel<json::Value>();
  auto inbound = rt::channel<InboundItem>(inbound_capacity);
  rpc.writer_ = PiWriter(std::move(outbound.sender), std::make_shared<std::atomic<std::uint64_t>>(1));
  rpc.inbound_ = std::move(inbound.receiver);
  // Both tasks hold a sender, so the inbound channel reaches its end only after the reader and the
  // writer have both finished.
  rpc.reader_ = rt::spawn(ex, rpc_reader(std::move(stdout_pipe), inbound.sender, line_cap));
  rpc.writer_task_ = rt::spawn(ex, rpc_writer(std::move(stdin_pipe), std::move(outbound.receiver), inbound.sender));
  return rpc;
}

// Aborting drops whatever is still queued for Pi, in contrast to destruction below.
void PiRpc::shutdown() { writer_task_.abort(); }

// The writer is left to write what is queued (a dialog's last "cancelled"
// reply, say); it ends once the queue's last sender is gone, or when its
// write fails because the child went away.
PiRpc::~PiRpc() { reader_.abort(); }

}  // namespace tessarin::harness::pi
