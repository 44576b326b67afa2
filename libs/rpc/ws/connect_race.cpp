/*
 * Orders the resolved addresses and races TCP connections over them. One coroutine starts the
 * attempts, each a spawned task with its own socket, and learns how they ended through a channel.
 * Its loop waits for an outcome or the stagger deadline, and leaves on the first success or once
 * every endpoint has failed.
 */
#include "rpc/ws/connect_race.hpp"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/channel.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::rpc::ws {

namespace {

// What an attempt reports; index is its place in both endpoints and sockets, since start_next adds
// one socket for each endpoint in order.
struct Outcome {
  std::size_t index;
  boost::system::error_code ec;
};

}  // namespace

// The first address sets the preferred family: v6a, v6b, v6c, v4a comes out as v6a, v4a, v6b, v6c.
// Order within a family is kept.
std::vector<TcpEndpoint> interleave_families(const std::vector<TcpEndpoint>& resolved) {
  if (resolved.empty()) return {};
  const bool v6_first = resolved.front().address().is_v6();
  std::vector<TcpEndpoint> preferred, other;
  for (const auto& e : resolved) (e.address().is_v6() == v6_first ? preferred : other).push_back(e);
  std::vector<TcpEndpoint> out;
  for (std::size_t i = 0; i < std::max(preferred.size(), other.size()); ++i) {
    if (i < preferred.size()) out.push_back(preferred[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

rt::Awaitable<std::expected<RaceSocket, std::error_code>> race_connect(std::vector<TcpEndpoint> endpoints,
                                                                      const rt::Clock& clock, rt::Duration stagger) {
  if (endpoints.empty()) co_return std::unexpected(make_error_code(boost::asio::error::host_not_found));
  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  auto outcomes = rt::unbounded_channel<Outcome>();
  std::vector<std::shared_ptr<RaceSocket>> sockets;
  std::vector<rt::JoinHandle<void>> attempts;
  // Whatever ends the race, the attempts still running go with it.
  struct DropAttempts {
    // A reference is enough: drop is declared after attempts, so it is destroyed first, while the
    // handles still exist.
    std::vector<rt::JoinHandle<void>>& attempts;
    ~DropAttempts() {
      for (auto& a : attempts) a.abort();
    }
  } drop{attempts};

  std::size_t next = 0;
  std::size_t running = 0;
  auto start_next = [&] {
    const std::size_t index = next++;
    auto socket = std::make_shared<RaceSocket>(rt::io_executor_of(ex));
    sockets.push_back(socket);
    auto body = [socket, endpoint = endpoints[index], index, tx = outcomes.sender]() -> rt::Awaitable<void> {
      // as_tuple returns the error as a value instead of throwing, so a failed connect still
      // reaches try_send.
      auto [ec] = co_await socket->async_connect(endpoint, boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)tx.try_send(Outcome{index, ec});
    };
    attempts.push_back(rt::spawn(ex, std::move(body)));
    ++running;
  };

  rt::Notify never;
  rt::Select select;
  start_next();
  std::optional<rt::Instant> timer = clock.now() + stagger;
  boost::system::error_code last;
  for (;;) {
    // start_next indexes endpoints unchecked, so the timer is passed on only while one is left.
    const auto which = co_await select.ready(outcomes.receiver, rt::DeadlineSource{clock, next < endpoints.size() ? timer : std::nullopt, never});
    if (which == 1) {
      start_next();
      timer = clock.now() + stagger;
      continue;
    }
    auto outcome = outcomes.receiver.try_recv();
    if (!outcome) continue;
    --running;
    if (!outcome->ec) {
      auto& winner = *sockets[outcome->index];
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (i == outcome->index) continue;
        boost::system::error_code ignored;
        sockets[i]->close(ignored);
      }
      co_return std::move(winner);
    }
    last = outcome->ec;
    if (next < endpoints.size()) {
      start_next();
      // The stagger counts from the latest start: with 250 ms, a failure at 100 ms starts the next
      // attempt then and moves the deadline to 350 ms.
      timer = clock.now() + stagger;
    } else if (running == 0) {
      co_return std::unexpected(last);
    }
  }
}

}  // namespace tessarin::rpc::ws
