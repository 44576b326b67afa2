#include "rpc/device_room/host.hpp"

#include <map>

#include <boost/asio/this_coro.hpp>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/system_events.hpp"
#include "base/runtime/task.hpp"
#include "base/text/utf8.hpp"
#include "base/time/clock.hpp"
#include "rpc/detail/first_of.hpp"
#include "rpc/device_room/client_link.hpp"
#include "rpc/device_room/frame.hpp"
#include "rpc/server.hpp"
#include "rpc/ws/text_pump.hpp"

namespace tessarin::rpc::device_room {

namespace {

constexpr std::string_view log_target = "tessarin_rpc::device_room";
constexpr auto dial_limit = std::chrono::seconds(20);
constexpr auto initial_backoff = std::chrono::milliseconds(250);
constexpr std::size_t queue_capacity = 256;

rt::Duration wall_clock_jitter() {
  const auto since_epoch = now_timestamp().time_since_epoch();
  if (since_epoch.count() < 0) return {};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return std::chrono::milliseconds(nanos % 2000);
}

// Carries the server-frame texts of one virtual connection into the room,
// each once the one before it is the next out of the room's queue: what
// the connection's streams wait for (serve_frames) is then the room's
// socket, so a room that reads slowly holds about one frame of each
// connection rather than a queue full of a terminal's batches.
rt::Awaitable<void> virtual_conn_sender(std::string conn_id, rt::Receiver<std::string> replies,
                                        rt::Sender<std::string> room_out) {
  while (auto text = co_await replies.recv()) {
    auto frame = encode_frame({"rpc", "rpc", conn_id, {}}, *text);
    if (!frame) {
      LOG_ERROR(log_target, "device-room: frame encode failed", {"error", frame.error().text()});
      continue;
    }
    auto sent = co_await room_out.send(std::move(*frame));
    if (!sent) co_return;
    co_await room_out.drained_to(1);
  }
}

rt::Sender<std::string> open_virtual_conn(const rt::Executor& ex, std::shared_ptr<RpcHandler> handler,
                                          std::string conn_id, rt::Sender<std::string> room_out) {
  auto [in_tx, in_rx] = rt::channel<std::string>(queue_capacity);
  auto [out_tx, out_rx] = rt::channel<std::string>(queue_capacity);
  (void)rt::spawn(ex, serve_frames(std::move(handler), std::move(out_tx), std::move(in_rx)));
  (void)rt::spawn(ex, virtual_conn_sender(std::move(conn_id), std::move(out_rx), std::move(room_out)));
  return std::move(in_tx);
}

}  // namespace

rt::Awaitable<void> serve_room_frames(rt::Receiver<std::string> inbound, rt::Sender<std::string> outbound,
                                      std::shared_ptr<RpcHandler> handler, NudgeSink nudge_sink,
                                      ConnectionCount connections) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Owned by this loop alone; dropping it closes every virtual connection.
  std::map<std::string, rt::Sender<std::string>, std::less<>> conns;
  // Whatever ends the loop (also an abort), its clients are gone with it.
  struct Counted {
    std::map<std::string, rt::Sender<std::string>, std::less<>>& conns;
    const ConnectionCount& tell;
    std::size_t told = 0;
    void update() {
      if (tell && conns.size() != told) tell(told = conns.size());
    }
    ~Counted() {
      if (tell && told != 0) tell(0);
    }
  } counted{conns, connections};
  while (auto bytes = co_await inbound.recv()) {
    auto frame = decode_frame(*bytes);
    if (!frame) {
      LOG_WARN(log_target, "device-room: malformed frame — skipping", {"error", frame.error().text()});
      continue;
    }
    const auto& header = frame->header;
    if (header.k == kind_relay) {
      auto relay_error = json::read<RelayError>(std::string_view(frame->payload));
      const std::string code = relay_error ? relay_error->error : std::string();
      const auto& conn = header.from ? header.from : header.to;
      if (!conn) continue;
      LOG_DEBUG(log_target, "device-room: client conn torn down", {"conn", *conn}, {"code", code});
      conns.erase(*conn);
      counted.update();
    } else if (header.k == kind_echo) {
      if (!header.from) continue;
      auto reply = encode_frame({"echo", "echo", *header.from, {}}, frame->payload);
      if (!reply) {
        LOG_ERROR(log_target, "device-room: echo encode failed", {"error", reply.error().text()});
        continue;
      }
      (void)co_await outbound.send(std::move(*reply));
    } else if (header.k == kind_nudge) {
      if (header.from) continue;
      auto nudge = json::read<Nudge>(std::string_view(frame->payload));
      if (!nudge) {
        LOG_WARN(log_target, "device-room: malformed nudge — ignoring");
        continue;
      }
      const bool admitted = nudge_sink && nudge_sink(nudge->chat_id);
      if (!admitted || !nudge->token) continue;
      if (auto ack = encode_frame({nudge->chat_id, std::string(kind_nudge_ack), {}, {}}, frame->payload))
        (void)co_await outbound.send(std::move(*ack));
    } else if (header.k == kind_rpc) {
      if (!header.from) continue;
      auto it = conns.find(*header.from);
      if (it == conns.end())
        it = conns.emplace(*header.from, open_virtual_conn(ex, handler, *header.from, outbound)).first;
      counted.update();
      if (!co_await it->second.send(text::decode_lossy(frame->payload)))
        LOG_WARN(log_target, "device-room: virtual conn dispatch loop gone");
    }
  }
}

rt::Awaitable<RpcResult<void>> serve_room(std::string url, std::shared_ptr<RpcHandler> handler, NudgeSink nudge_sink,
                                          const rt::Clock& clock, ConnectionCount connections) {
  auto dialled = co_await rt::with_timeout(clock, dial_limit, ws::dial(std::move(url), {.clock = clock}));
  if (!dialled) co_return rpc_fail(RpcError::transport("device room unreachable: WebSocket dial timed out"));
  if (!*dialled) co_return rpc_fail(RpcError::transport("device room unreachable: " + dialled->error().text));
  auto socket = std::move(**dialled);
  LOG_INFO(log_target, "device-room: host connected");
  socket->set_idle_timeout(room_read_lease);
  auto [out_tx, out_rx] = rt::channel<std::string>(queue_capacity);
  auto [in_tx, in_rx] = rt::channel<std::string>(1);
  auto pump = [](ws::Socket& s, rt::Sender<std::string> in, rt::Receiver<std::string> out) -> rt::Awaitable<int> {
    (void)co_await ws::pump_binary(s, std::move(in), std::move(out));
    co_return 0;
  };
  auto loop = [](rt::Receiver<std::string> in, rt::Sender<std::string> out, std::shared_ptr<RpcHandler> h,
                 NudgeSink sink, ConnectionCount count) -> rt::Awaitable<int> {
    co_await serve_room_frames(std::move(in), std::move(out), std::move(h), std::move(sink), std::move(count));
    co_return 1;
  };
  auto pumping = pump(*socket, std::move(in_tx), std::move(out_rx));
  auto serving = loop(std::move(in_rx), std::move(out_tx), std::move(handler), std::move(nudge_sink),
                      std::move(connections));
  (void)co_await rpc::detail::first_of(std::move(pumping), std::move(serving));
  co_return RpcResult<void>{};
}

namespace {

struct RoomOutcome {
  bool finished = false;           // the room task ended (else the credentials changed)
  RpcResult<void> result = {};     // when finished
};

rt::Awaitable<RoomOutcome> room_ended(rt::JoinHandle<RpcResult<void>>& room) {
  auto joined = co_await room.join();
  if (!joined) co_return RoomOutcome{true, rpc_fail(RpcError::transport(joined.error().message()))};
  co_return RoomOutcome{true, std::move(*joined)};
}

rt::Awaitable<RoomOutcome> credentials_changed(rt::WatchReceiver<std::uint64_t>& changes) {
  if (!co_await changes.next()) {
    // The credentials can no longer change: wait for the room alone.
    rt::Notify never;
    co_await never.notified();
  }
  co_return RoomOutcome{};
}

template <class R>
void drain(R& receiver) {
  while (receiver.try_recv()) {
  }
}

}  // namespace

rt::Awaitable<void> run_host(HostOptions options) {
  const rt::Clock& clock = options.clock;
  auto jitter = options.jitter ? options.jitter : wall_clock_jitter;
  auto wake = rt::subscribe_resumed_from_suspend();
  auto reachable = rt::subscribe_network_reachable();
  auto changes = options.tokens->subscribe();
  auto ex = co_await boost::asio::this_coro::executor;
  rt::Duration backoff = initial_backoff;
  rt::Select select;

  for (;;) {
    auto token = co_await options.tokens->access_token();
    if (token) {
      auto url = device_room_url(options.relay_base, options.device_id, "host", std::nullopt, *token) + "&nudgeAck=1";
      const auto started = clock.now();
      auto room = rt::spawn(ex, serve_room(std::move(url), options.handler, options.nudge_sink, clock, options.connections));
      struct StopRoom {
        rt::JoinHandle<RpcResult<void>>& room;
        ~StopRoom() { room.abort(); }
      } stop_room{room};
      RpcResult<void> result;
      bool redial = false;
      for (;;) {
        auto outcome = co_await rpc::detail::first_of(room_ended(room), credentials_changed(changes));
        if (outcome.finished) {
          result = std::move(outcome.result);
          break;
        }
        auto again = co_await options.tokens->access_token();
        if (!again && again.error().kind == AccessTokenErrorKind::SignedOut) {
          LOG_INFO(log_target, "device-room: credentials removed; closing host session");
          room.abort();
          (void)co_await room.join();
          break;
        }
        // The room was joined with the old token (another organisation's,
        // after a switch): it is joined again with the new one at once.
        if (again && *again != *token) {
          LOG_INFO(log_target, "device-room: credentials changed; redialling host session");
          room.abort();
          (void)co_await room.join();
          redial = true;
          break;
        }
      }
      if (redial) {
        backoff = initial_backoff;
        continue;
      }
      const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started);
      if (result) {
        LOG_INFO(log_target, "device-room: host session ended; reconnecting");
        backoff = initial_backoff;
      } else {
        LOG_WARN(log_target, "device-room: host session failed", {"error", result.error().text()});
        backoff = lasted.count() <= 29 ? std::min<rt::Duration>(2 * backoff, options.max_backoff) : initial_backoff;
      }
    } else if (token.error().kind == AccessTokenErrorKind::SignedOut) {
      backoff = options.max_backoff;
    } else {
      LOG_WARN(log_target, "device-room: token unavailable; retrying", {"error", token.error().text()});
      backoff = std::min<rt::Duration>(2 * backoff, options.max_backoff);
    }

    // Signals that came while the connection was up (its own dial among
    // them) must not cut this wait short.
    drain(reachable);
    auto sleep_then = [](const rt::Clock& c, rt::Duration d) -> rt::Awaitable<bool> {
      co_await rt::sleep(c, d);
      co_return false;
    };
    auto signalled = [](rt::Select& s, auto& w, auto& r, auto& ch) -> rt::Awaitable<bool> {
      const auto which = co_await s.ready(w, r, ch);
      if (which == 0) (void)w.try_recv();
      else if (which == 1) (void)r.try_recv();
      else (void)ch.get();
      co_return true;
    };
    if (co_await rpc::detail::first_of(sleep_then(clock, backoff + jitter()),
                                       signalled(select, wake, reachable, changes)))
      backoff = initial_backoff;
  }
}

}  // namespace tessarin::rpc::device_room
