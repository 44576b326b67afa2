#include "sync/chat/room_socket.hpp"

#include "rpc/ws/text_pump.hpp"
#include "sync/dial/dial.hpp"
#include "sync/http/describe_http_error.hpp"
#include "sync/sync_error.hpp"

namespace tessarin::sync {

namespace {

constexpr std::size_t outbound_capacity = 256;
// Frames the socket task reads ahead of the session: a burst of acks or
// rows then costs one hand-over, not one each.
constexpr std::size_t inbound_capacity = 256;

// Leaves the socket waiters' count however the admission ends.
struct SocketWaiter {
  Budget& budget;
  explicit SocketWaiter(Budget& b) : budget(b) { budget.socket_waiter_entered(); }
  ~SocketWaiter() { budget.socket_waiter_left(); }
};

}  // namespace

rt::Awaitable<Result<RoomConnection>> connect_room_socket(Budget& budget, DialAddress address, const rt::Clock& clock) {
  Result<Admission> socket_permit = fail("unset");
  {
    SocketWaiter waiting(budget);
    socket_permit = co_await budget.admit(Pool::sockets);
  }
  if (!socket_permit) co_return fail(std::move(socket_permit.error()));
  auto dial_permit = co_await budget.admit(Pool::dials);
  if (!dial_permit) co_return fail(std::move(dial_permit.error()));
  co_await budget.take_dial_slot();
  auto url = co_await address();
  if (!url) co_return fail(std::move(url.error()));
  const std::string address_text = *url;
  auto socket = co_await dial::dial(std::move(*url), clock);
  dial_permit->pool.release();
  // Named by the server's origin only: the query holds the credentials.
  if (!socket) co_return fail(websocket_error(describe_http_error(budget, socket.error(), address_text)));
  auto shared_socket = std::shared_ptr<rpc::ws::Socket>(std::move(*socket));
  shared_socket->set_idle_timeout(std::chrono::duration_cast<std::chrono::seconds>(room_socket_lease));
  auto outbound = rt::channel<std::string>(outbound_capacity);
  auto inbound = rt::channel<std::string>(inbound_capacity);
  auto permit = std::make_shared<Admission>(std::move(*socket_permit));
  // Named, not built inside the awaited expression: GCC 12 resumed such
  // temporaries after freeing them.
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  auto body = [s = shared_socket, permit, in = std::move(inbound.sender),
               out = std::move(outbound.receiver)]() mutable -> rt::Awaitable<void> {
    (void)co_await rpc::ws::pump_binary(*s, std::move(in), std::move(out));
  };
  auto pump = rt::spawn(executor, std::move(body));
  co_return RoomConnection(std::move(outbound.sender), std::move(inbound.receiver), std::move(pump));
}

}  // namespace tessarin::sync
