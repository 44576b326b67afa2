#include "rpc/ws/text_pump.hpp"

#include "rpc/detail/first_of.hpp"

namespace tessarin::rpc::ws {

namespace {

using Reason = std::optional<std::string>;

rt::Awaitable<Reason> read_side(Socket& socket, rt::Sender<std::string>& inbound, bool text) {
  for (;;) {
    auto message = co_await socket.read();
    if (!message) co_return "reading the socket failed: " + message.error().message();
    if (!*message) co_return std::nullopt;
    // What already arrived whole is handed over in the same turn: the
    // receiver then takes a burst at once instead of being woken for each
    // message.
    for (;;) {
      if ((*message)->text == text && !co_await inbound.send(std::move((*message)->data))) co_return std::nullopt;
      auto ready = socket.read_ready();
      if (!ready) co_return "reading the socket failed: " + ready.error().message();
      if (!*ready) break;
      message = std::move(ready);
    }
  }
}

rt::Awaitable<Reason> write_side(Socket& socket, rt::Receiver<std::string>& outbound, bool text) {
  for (;;) {
    auto next = co_await outbound.recv();
    if (!next) {
      co_await socket.close();
      co_return std::nullopt;
    }
    if (auto r = co_await socket.write(*next, text); !r)
      co_return "sending to the socket failed: " + r.error().message();
  }
}

rt::Awaitable<Reason> pump(Socket& socket, rt::Sender<std::string> inbound, rt::Receiver<std::string> outbound,
                           bool text) {
  // Both ends are released when the pump ends, whichever side finished.
  co_return co_await detail::first_of(read_side(socket, inbound, text), write_side(socket, outbound, text));
}

}  // namespace

rt::Awaitable<Reason> pump_text(Socket& socket, rt::Sender<std::string> inbound, rt::Receiver<std::string> outbound) {
  return pump(socket, std::move(inbound), std::move(outbound), true);
}

rt::Awaitable<Reason> pump_binary(Socket& socket, rt::Sender<std::string> inbound,
                                  rt::Receiver<std::string> outbound) {
  return pump(socket, std::move(inbound), std::move(outbound), false);
}

}  // namespace tessarin::rpc::ws
