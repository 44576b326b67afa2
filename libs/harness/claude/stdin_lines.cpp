/*
 * Queues lines for the child's standard input and writes them from a single coroutine, so lines
 * from several senders never interleave. The input closes when stdin_writer returns: after the
 * last sender is gone, on a close request, or on a write error.
 */
#include "harness/claude/stdin_lines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log/log.hpp"
#include "harness/claude/paths.hpp"

namespace tessarin::harness::claude {

constexpr std::string_view log_target = "tessarin_harness::claude";

namespace asio = boost::asio;

StdinLines::StdinLines(rt::Sender<StdinItem> sender, bool keep_record) : sender_(std::move(sender)) {
  if (keep_record) record_.emplace();
}

bool StdinLines::send(StdinItem item) {
  // Copied before the move below empties the item; it is recorded even if the queue then refuses
  // it.
  if (record_) record_->push_back(item);
  return sender_.try_send(std::move(item)) == rt::TrySend::sent;
}

std::vector<StdinItem> StdinLines::take_record() {
  std::vector<StdinItem> out;
  if (record_) out = std::move(*record_);
  // A moved-from optional still holds a value, so without the reset later sends would go on being
  // recorded.
  record_.reset();
  return out;
}

rt::Awaitable<void> stdin_writer(fs::UniqueFd pipe, rt::Receiver<StdinItem> items, std::filesystem::path credentials,
                                 const rt::Clock& clock) {
  // The stream takes over the descriptor and closes it on every way out of this coroutine.
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, pipe.release());
  for (;;) {
    auto item = co_await items.recv();
    if (!item) co_return;  // every sender is gone: closing standard input ends the CLI
    if (!item->line) {
      auto refresh = wait_for_login_refresh(credentials, refresh_wait_limit, clock);
      co_await std::move(refresh);
      co_return;
    }
    item->line->push_back('\n');
    auto [ec, n] = co_await asio::async_write(out, asio::buffer(*item->line), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      LOG_DEBUG(log_target, "stdin write failed (tolerated): " + ec.message());
      co_return;
    }
  }
}

}  // namespace tessarin::harness::claude
