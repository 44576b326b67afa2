#include "engine/terminals/terminal_output.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/bytes/base64.hpp"
#include "base/log/log.hpp"
#include "base/runtime/select.hpp"
#include "engine/terminals/terminals.hpp"

namespace tessarin::engine::terminals {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "tessarin_engine::terminals";
constexpr std::size_t read_size = 8192;
constexpr unsigned yield_every = 16;

// A select source that counts only while enabled.
template <class Source>
struct While {
  bool enabled;
  const Source& source;
  bool ready_now() const { return enabled && source.ready_now(); }
  rt::Awaitable<void> wait_ready() const {
    if (enabled) co_await source.wait_ready();
    else co_await never.wait_ready();
  }
  rt::Notify never;
};

UtcTime utc_now(const rt::Clock& clock) {
  return UtcTime{Timestamp(std::chrono::milliseconds(clock.wall_ms()))};
}

}  // namespace

rt::Awaitable<void> read_output(rt::Executor ex, fs::UniqueFd master, rt::Sender<OutputChunk> chunks,
                                const rt::Clock& clock) {
  asio::posix::stream_descriptor in(ex, master.release());
  in.non_blocking(true);
  std::array<char, read_size> buffer;
  for (unsigned reads = 1;; ++reads) {
    // While output flows, plain reads: the reactor is asked only once the
    // terminal has nothing more, so a fast program costs one call per read.
    // Now and then the task yields, so a program that never pauses does not
    // keep the thread (or an abort waiting).
    if (reads % yield_every == 0) co_await asio::post(in.get_executor(), asio::use_awaitable);
    const auto n = ::read(in.native_handle(), buffer.data(), buffer.size());
    if (n > 0) {
      OutputChunk chunk{clock.now(), std::string(buffer.data(), static_cast<std::size_t>(n))};
      if (chunks.try_send(std::move(chunk)) == rt::TrySend::closed) co_return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EIO is the end of output: nothing holds the subordinate side any more.
    if (n == 0 || errno != EAGAIN) co_return;
    auto [ec] = co_await in.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

rt::Awaitable<void> drain_input(rt::Executor ex, fs::UniqueFd master, std::shared_ptr<InputQueue> queue) {
  asio::posix::stream_descriptor out(ex, master.release());
  for (;;) {
    bool closed = false;
    while (auto chunk = queue->take(closed)) {
      auto [ec, n] = co_await asio::async_write(out, asio::buffer(*chunk), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        LOG_DEBUG(log_target, "terminal write failed", {"error", ec.message()});
        queue->fail_with(ec.message());
        co_return;
      }
      queue->written();
    }
    if (closed) co_return;
    co_await queue->wake.notified();
  }
}

rt::Awaitable<void> wait_exit(harness::process::Child shell, rt::Sender<int> exit) {
  auto status = co_await shell.wait();
  int code = -1;
  if (!status) LOG_DEBUG(log_target, "terminal wait failed", {"error", status.error().chain_text()});
  else code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 1;
  (void)exit.try_send(code);
}

bool process_output(const std::weak_ptr<Terminal>& weak, const std::weak_ptr<Terminals>& table, std::string batch,
                    const rt::Clock& clock) {
  auto terminal = weak.lock();
  if (!terminal) return false;
  bool changed = false;
  {
    std::lock_guard lock(terminal->mu);
    auto scanned = terminal->scanner.scan(batch, utc_now(clock));
    changed = scanned.changed;
    if (scanned.queries > 0 && terminal->replies.allow(clock.now()) && terminal->writer) {
      if (auto sent = terminal->writer->push(std::string(status_query_reply)); !sent)
        LOG_DEBUG(log_target, "program status detection reply failed", {"error", sent.error().message()});
    }
    const auto seq = ++terminal->seq;
    terminal->push_event_locked(api::terminal_event::Data{seq, bytes::base64_encode(batch)}, clock.now());
  }
  if (changed)
    if (auto terminals = table.lock()) terminals->publish_snapshot();
  return true;
}

rt::Awaitable<void> wait_terminal(std::weak_ptr<Terminal> weak, std::weak_ptr<Terminals> table,
                                  rt::Receiver<OutputChunk> chunks, rt::Receiver<int> exit, const rt::Clock& clock) {
  bool reader_open = true;
  std::optional<int> exit_code;
  rt::Select select;
  while (reader_open || !exit_code) {
    While<rt::Receiver<OutputChunk>> next_chunk{reader_open, chunks, {}};
    While<rt::Receiver<int>> shell_exit{!exit_code, exit, {}};
    if (co_await select.ready(next_chunk, shell_exit) == 0) {
      auto first = chunks.try_recv();
      if (!first) {
        if (chunks.is_closed()) reader_open = false;
        continue;
      }
      // The batch is due 12 ms after its first bytes were read, whenever this
      // task got them. Meanwhile the reader queues the rest, so a plain timer
      // is all that waits: no wake-up per chunk, none for the exit.
      std::string batch = std::move(first->bytes);
      if (const auto due = first->read_at + batch_delay; clock.now() < due) co_await clock.sleep_until(due);
      while (auto more = chunks.try_recv()) batch += more->bytes;
      if (!process_output(weak, table, std::move(batch), clock)) co_return;
      continue;
    }
    auto code = exit.try_recv();
    if (!code && !exit.is_closed()) continue;
    if (!code) LOG_DEBUG(log_target, "terminal wait task failed");
    exit_code = code.value_or(-1);
    // The shell is gone: input and resizing end; the reader keeps its own
    // side until every holder of the terminal closed it.
    if (auto terminal = weak.lock()) {
      std::shared_ptr<InputQueue> writer;
      fs::UniqueFd master;
      {
        std::lock_guard lock(terminal->mu);
        writer = std::move(terminal->writer);
        master = std::move(terminal->master);
      }
      if (writer) writer->close();
    }
  }
  auto terminal = weak.lock();
  if (!terminal) co_return;
  {
    std::lock_guard lock(terminal->mu);
    terminal->scanner.drop_unfinished();
    const auto seq = ++terminal->seq;
    terminal->push_event_locked(api::terminal_event::Exit{seq, *exit_code}, clock.now());
  }
  terminal.reset();
  if (auto terminals = table.lock()) terminals->publish_snapshot();
}

rt::Awaitable<void> sweep_exited_loop(std::weak_ptr<Terminals> table, const rt::Clock& clock) {
  for (;;) {
    co_await clock.sleep_until(clock.now() + sweep_period);
    auto terminals = table.lock();
    if (!terminals) co_return;
    terminals->sweep_exited();
  }
}

}  // namespace tessarin::engine::terminals
