/*
 * Each accepted connection runs as its own coroutine: an upgrade request becomes a WebSocket in a
 * room, and another request is handled as a nudge post. A pump task joins each WebSocket to two
 * bounded queues, so the routing code handles whole frames and not the socket. Connections reach
 * each other through the sender maps in the shared state, guarded by one mutex. The lock is
 * released before each await. Teardown aborts the tasks and then waits for them on the runtime, so
 * the runtime must outlive the relay.
 */
#include "fake_relay.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "base/json/codec.hpp"
#include "base/runtime/task_tracker.hpp"
#include "rpc/device_room/frame.hpp"
#include "rpc/ws/beast_socket.hpp"
#include "rpc/ws/text_pump.hpp"

namespace tessarin::rpc::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace device_room;

struct FakeRelay::State {
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::map<std::string, rt::Sender<std::string>> hosts;    // device id → frames to the host
  std::map<std::string, rt::Sender<std::string>> clients;  // conn id → frames to the client
  std::map<std::string, rt::AbortHandle> host_tasks;
  // A nudge that found no host is kept here too, with delivered left false.
  std::vector<FakeRelay::Nudged> nudges;
  std::vector<std::string> nudge_acks;
  rt::TaskTracker connections;

  // Returns a copy of the sender, so that the caller can await a send on it after the lock is
  // released. The entry may be erased meanwhile, and the copy is still valid to use.
  std::optional<rt::Sender<std::string>> host(const std::string& device) {
    std::lock_guard lock(mutex);
    auto it = hosts.find(device);
    if (it == hosts.end()) return std::nullopt;
    return it->second;
  }
  std::optional<rt::Sender<std::string>> client(const std::string& conn) {
    std::lock_guard lock(mutex);
    auto it = clients.find(conn);
    if (it == clients.end()) return std::nullopt;
    return it->second;
  }
};

namespace {

struct Target {
  std::string device;
  std::string role;
  std::string conn_id;
};

// A target that cannot be parsed, or a path of another shape, leaves the fields empty instead of
// failing. For example, "/device/dev/ws?role=client&connId=c1" gives device "dev", role "client"
// and conn_id "c1".
Target parse_target(std::string_view target) {
  Target t;
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return t;
  auto segs = url->segments();
  std::vector<std::string> parts(segs.begin(), segs.end());
  if (parts.size() == 3 && parts[0] == "device" && parts[2] == "ws") t.device = parts[1];
  for (auto param : url->params()) {
    if (param.key == "role") t.role = param.value;
    if (param.key == "connId") t.conn_id = param.value;
  }
  return t;
}

// The header takes `to` before `from`, the reverse of the parameters here. The error text goes
// into the JSON without escaping, so callers must pass text that needs none.
std::string relay_frame(std::optional<std::string> from, std::optional<std::string> to, std::string_view error) {
  return *encode_frame({"relay", std::string(kind_relay), std::move(to), std::move(from)},
                       "{\"error\":\"" + std::string(error) + "\"}");
}

// "POST /device/{id}/nudge": the nudge frame into the device's room.
rt::Awaitable<void> nudge(std::shared_ptr<FakeRelay::State> state, tcp::socket& socket,
                          const beast::http::request<beast::http::string_body>& req) {
  auto url = boost::urls::parse_origin_form(req.target());
  std::vector<std::string> parts;
  if (url) parts.assign(url->segments().begin(), url->segments().end());
  auto body = json::read<Nudge>(std::string_view(req.body()));
  beast::http::response<beast::http::string_body> res;
  res.version(11);
  res.keep_alive(false);
  // A post rejected here gets a 400 and leaves no entry in the list of nudges.
  if (req.method() != beast::http::verb::post || parts.size() != 3 || parts[0] != "device" || parts[2] != "nudge" ||
      !body) {
    res.result(beast::http::status::bad_request);
  } else {
    FakeRelay::Nudged seen{parts[1], body->chat_id, std::string(req[beast::http::field::authorization]), false};
    std::string token;
    {
      std::lock_guard lock(state->mutex);
      // The number follows the nudges recorded so far, delivered or not: after one that found no
      // host, the next token is "nudge-2".
      token = "nudge-" + std::to_string(state->nudges.size() + 1);
    }
    if (auto host = state->host(parts[1])) {
      const auto payload = json::write(Nudge{body->chat_id, token});
      auto frame = *encode_frame({body->chat_id, std::string(kind_nudge), {}, {}}, payload);
      auto sent = co_await host->send(std::move(frame));
      // Delivered means that the host's queue took the frame. The host's own acknowledgement
      // arrives later as a separate frame.
      seen.delivered = sent.has_value();
    }
    res.result(seen.delivered ? beast::http::status::ok : beast::http::status::service_unavailable);
    res.body() = seen.delivered ? "{}" : R"({"error":"device offline"})";
    // Recorded before the response is written, so a poster that has its answer already finds the
    // nudge in nudges().
    std::lock_guard lock(state->mutex);
    state->nudges.push_back(std::move(seen));
  }
  res.prepare_payload();
  (void)co_await beast::http::async_write(socket, res, ws::detail::use_tuple);
}

rt::Awaitable<void> serve(std::shared_ptr<FakeRelay::State> state, tcp::socket socket) {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> req;
  auto [rec, rn] = co_await beast::http::async_read(socket, buffer, req, ws::detail::use_tuple);
  (void)rn;
  if (rec) co_return;
  const std::string target(req.target());
  {
    // Noted before the handshake, so a dial whose upgrade fails is still listed, and so are nudge
    // posts.
    std::lock_guard lock(state->mutex);
    state->targets.push_back(target);
  }
  if (!beast::websocket::is_upgrade(req)) {
    co_await nudge(state, socket, req);
    co_return;
  }
  auto where = parse_target(target);
  beast::websocket::stream<tcp::socket> stream(std::move(socket));
  ws::detail::apply_settings(stream);
  auto [aec] = co_await stream.async_accept(req, ws::detail::use_tuple);
  if (aec) co_return;
  // Shared with the pump task, which may outlive this frame when both are aborted.
  auto ws = std::make_shared<ws::detail::BeastSocket<tcp::socket>>(std::move(stream));

  // The pump owns the sender of the inbound queue and the receiver of the outbound one. When it
  // ends, its inbound sender goes with it, which is what ends the recv loops below.
  auto [in_tx, in_rx] = rt::channel<std::string>(64);
  auto [out_tx, out_rx] = rt::channel<std::string>(64);
  auto ex = co_await asio::this_coro::executor;
  auto pump = rt::spawn(ex, [ws, in_tx = std::move(in_tx), out_rx = std::move(out_rx)]() mutable
                        -> rt::Awaitable<void> { (void)co_await ws::pump_binary(*ws, std::move(in_tx), std::move(out_rx)); });
  // Covers the exits that do not reach the join at the end, such as an abort during an await: the
  // destructor then stops the pump.
  struct StopPump {
    rt::AbortHandle handle;
    ~StopPump() { handle.abort(); }
  } stop_pump{pump.abort_handle()};

  // A role other than "host", even a missing one, is served as a client.
  if (where.role == "host") {
    {
      std::lock_guard lock(state->mutex);
      state->hosts.insert_or_assign(where.device, out_tx);
    }
    while (auto frame = co_await in_rx.recv()) {
      auto decoded = decode_frame(*frame);
      // Acknowledgements stop at the relay and are not routed to a client. One without a readable
      // token is stored as an empty string, so the list still has one entry for each
      // acknowledgement frame.
      if (decoded && decoded->header.k == kind_nudge_ack) {
        auto acked = json::read<Nudge>(std::string_view(decoded->payload));
        std::lock_guard lock(state->mutex);
        state->nudge_acks.push_back(acked && acked->token ? *acked->token : "");
        continue;
      }
      if (!decoded || !decoded->header.to) continue;
      // The host's frame is passed on in its original bytes, with no new encoding. A frame for an
      // unknown connection id is dropped.
      if (auto client = state->client(*decoded->header.to)) (void)co_await client->send(std::move(*frame));
    }
    std::lock_guard lock(state->mutex);
    state->hosts.erase(where.device);
  } else {
    {
      std::lock_guard lock(state->mutex);
      state->clients.insert_or_assign(where.conn_id, out_tx);
    }
    if (!state->host(where.device)) (void)co_await out_tx.send(relay_frame(std::nullopt, where.conn_id, "no host"));
    while (auto frame = co_await in_rx.recv()) {
      auto decoded = decode_frame(*frame);
      // Looked up anew for each frame, so a client that dialled an empty room reaches a host that
      // joins later. Frames sent before that are dropped.
      auto host = state->host(where.device);
      if (!decoded || !host) continue;
      // Replaces whatever `from` the client wrote, so the host can rely on it to address its
      // reply.
      decoded->header.from = where.conn_id;
      (void)co_await host->send(*encode_frame(decoded->header, decoded->payload));
    }
    {
      std::lock_guard lock(state->mutex);
      state->clients.erase(where.conn_id);
    }
    // Sent after the client's entry is erased, so by the time the host hears of it, frames to this
    // id no longer find a queue.
    if (auto host = state->host(where.device)) (void)co_await host->send(relay_frame(where.conn_id, std::nullopt, "gone"));
  }
  // The map entry holds another copy of this sender and is erased above. Dropping this one before
  // the join keeps the coroutine from holding open the queue whose pump it waits for.
  out_tx.reset();
  (void)co_await pump.join();
}

rt::Awaitable<void> accept_loop(std::shared_ptr<FakeRelay::State> state, tcp::acceptor acceptor) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(ws::detail::use_tuple);
    // An abort must leave the loop as an exception, because the line below goes on to the next
    // accept after an error.
    ws::detail::throw_if_aborted(ec);
    if (ec) continue;
    (void)state->connections.spawn(ex, serve(state, std::move(socket)));
  }
}

}  // namespace

FakeRelay::FakeRelay(rt::Runtime& runtime) : runtime_(runtime), state_(std::make_shared<State>()) {
  // Port 0 lets the system pick a free port. It is read back before the acceptor moves into the
  // accept loop.
  tcp::acceptor acceptor(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  port_ = acceptor.local_endpoint().port();
  accept_ = rt::spawn(runtime.executor(), accept_loop(state_, std::move(acceptor)));
}

FakeRelay::~FakeRelay() {
  accept_.abort();
  state_->connections.abort_all();
  (void)rt::block_on(runtime_, accept_.join());
  (void)rt::block_on(runtime_, state_->connections.wait());
}

std::vector<std::string> FakeRelay::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

std::size_t FakeRelay::hosts() const {
  std::lock_guard lock(state_->mutex);
  return state_->hosts.size();
}

void FakeRelay::drop_host(const std::string& device_id) {
  std::lock_guard lock(state_->mutex);
  state_->hosts.erase(device_id);
}

// True means only that the frame was queued. The result is also false when the connection is open
// but its queue does not take the frame at once.
bool FakeRelay::send_relay_error(const std::string& conn_id, const std::string& error) {
  auto client = state_->client(conn_id);
  return client && client->try_send(relay_frame(std::nullopt, conn_id, error)) == rt::TrySend::sent;
}

// Derived from the recorded targets and not from the open connections, so ids of clients that have
// left stay in the list, and an id dialled twice appears twice.
std::vector<std::string> FakeRelay::client_conn_ids() const {
  std::vector<std::string> ids;
  for (const auto& target : targets()) {
    auto where = parse_target(target);
    if (where.role == "client") ids.push_back(where.conn_id);
  }
  return ids;
}

std::vector<FakeRelay::Nudged> FakeRelay::nudges() const {
  std::lock_guard lock(state_->mutex);
  return state_->nudges;
}

std::vector<std::string> FakeRelay::nudge_acks() const {
  std::lock_guard lock(state_->mutex);
  return state_->nudge_acks;
}

}  // namespace tessarin::rpc::testing
