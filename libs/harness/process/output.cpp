/*
 * Drains pipes into strings, with one reader task per stream running beside the wait for the
 * child's exit. Starting both readers before the wait matters: a child blocked on a full pipe
 * would never exit.
 */
#include "harness/process/output.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/task.hpp"

namespace tessarin::harness::process {

namespace asio = boost::asio;

asio::awaitable<std::string> read_to_end(fs::UniqueFd pipe, std::size_t cap) {
  std::string out;
  if (!pipe) co_return out;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::array<char, 8192> chunk{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // With a cap of 10000 and two full chunks, the first adds 8192 bytes and the second 1808;
    // later chunks add none.
    if (n > 0 && out.size() < cap) out.append(chunk.data(), std::min(n, cap - out.size()));
    // Checked after the append, so bytes delivered along with an error are kept.
    if (ec) break;
  }
  co_return out;
}

asio::awaitable<Result<ChildRun>> collect_run(Child child) {
  auto ex = co_await asio::this_coro::executor;
  auto out_task = rt::spawn(ex, read_to_end(std::move(child.stdout_pipe)));
  auto err_task = rt::spawn(ex, read_to_end(std::move(child.stderr_pipe)));
  auto status = co_await child.wait();
  auto out = co_await out_task.join();
  auto err = co_await err_task.join();
  if (!status) co_return fail(std::move(status.error()));
  co_return ChildRun{*status, out.value_or(""), err.value_or("")};
}

}  // namespace tessarin::harness::process
