#include "rpc/device_room/client_link.hpp"

#include "base/log/log.hpp"
#include "base/runtime/select.hpp"
#include "base/text/utf8.hpp"
#include "rpc/detail/first_of.hpp"
#include "rpc/device_room/frame.hpp"
#include "base/json/codec.hpp"
#include "rpc/ws/text_pump.hpp"

namespace tessarin::rpc::device_room {

namespace {

constexpr std::string_view log_target = "tessarin_rpc::device_room";

enum Event : int { from_client_ready = 0, frame_ready = 1, timer = 2 };

rt::Awaitable<int> ready_event(rt::Select& select, const rt::Receiver<std::string>& from_client,
                               const rt::Receiver<std::string>& frames_in) {
  co_return static_cast<int>(co_await select.ready(from_client, frames_in));
}

rt::Awaitable<int> timer_at(const rt::Clock& clock, rt::Instant at) {
  co_await clock.sleep_until(at);
  co_return timer;
}

}  // namespace

rt::Awaitable<std::string> run_link_loop(rt::Sender<std::string> frames_out, rt::Receiver<std::string> frames_in,
                                         rt::Receiver<std::string> from_client, rt::Sender<std::string> to_client,
                                         const rt::Clock& clock) {
  rt::Instant last_sign = clock.now();
  bool armed = false;
  std::optional<std::string> echo;
  if (auto encoded = encode_frame({"echo", "echo", {}, {}}, ""); encoded) {
    echo = std::move(*encoded);
    (void)co_await frames_out.send(*echo);
  } else {
    LOG_ERROR(log_target, "device-room: frame encode failed", {"error", encoded.error().text()});
  }
  rt::Instant next_tick = clock.now() + echo_period;
  rt::Select select;

  for (;;) {
    const rt::Instant deadline = last_sign + echo_silence_limit;
    const rt::Instant wake_at = armed ? std::min(next_tick, deadline) : next_tick;
    const int event = co_await rpc::detail::first_of(ready_event(select, from_client, frames_in),
                                                     timer_at(clock, wake_at));
    if (event == from_client_ready) {
      auto text = from_client.try_recv();
      if (!text) {
        if (from_client.is_closed()) co_return "closed";
      } else if (auto frame = encode_frame({"rpc", "rpc", {}, {}}, *text); !frame) {
        LOG_ERROR(log_target, "device-room: frame encode failed", {"error", frame.error().text()});
      } else if (!co_await frames_out.send(std::move(*frame))) {
        co_return "connection lost";
      }
    } else if (event == frame_ready) {
      auto bytes = frames_in.try_recv();
      if (!bytes) {
        if (frames_in.is_closed()) co_return "connection lost";
      } else if (auto frame = decode_frame(*bytes); !frame) {
        LOG_WARN(log_target, "device-room: malformed frame", {"error", frame.error().text()});
      } else if (frame->header.k == kind_rpc) {
        last_sign = clock.now();
        if (!co_await to_client.send(text::decode_lossy(frame->payload))) co_return "client dropped";
      } else if (frame->header.k == kind_echo) {
        last_sign = clock.now();
        armed = true;
      } else if (frame->header.k == kind_relay) {
        auto relay_error = json::read<RelayError>(std::string_view(frame->payload));
        std::string reason = relay_error ? relay_error->error : "relay error";
        LOG_INFO(log_target, "device-room: link down", {"code", reason});
        co_return reason;
      }
    }
    const rt::Instant now = clock.now();
    if (armed && now >= last_sign + echo_silence_limit) {
      LOG_WARN(log_target, "device-room: host echo silent past deadline; link suspect");
      co_return "host echo silent";
    }
    if (now >= next_tick) {
      next_tick = now + echo_period;
      if (echo && !co_await frames_out.send(*echo)) co_return "connection lost";
    }
  }
}

rt::Awaitable<void> run_client_link(std::unique_ptr<ws::Socket> socket, rt::Receiver<std::string> from_client,
                                    rt::Sender<std::string> to_client, ClosedSlot closed, const rt::Clock& clock) {
  socket->set_idle_timeout(room_read_lease);
  auto [out_tx, out_rx] = rt::channel<std::string>(1);
  auto [in_tx, in_rx] = rt::channel<std::string>(1);
  auto pump = [](ws::Socket& s, rt::Sender<std::string> in, rt::Receiver<std::string> out) -> rt::Awaitable<std::string> {
    (void)co_await ws::pump_binary(s, std::move(in), std::move(out));
    co_return "connection lost";
  };
  auto reason = co_await rpc::detail::first_of(
      pump(*socket, std::move(in_tx), std::move(out_rx)),
      run_link_loop(std::move(out_tx), std::move(in_rx), std::move(from_client), std::move(to_client), clock));
  closed.send(std::move(reason));
}

}  // namespace tessarin::rpc::device_room
