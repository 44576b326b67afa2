// The nudge: wake a worker without ever waiting, and without piling up.
//
// nudge() is a non-blocking send of an empty message on a channel of
// capacity one: when a nudge is already pending it is dropped, since the
// worker will look at the whole state anyway when it wakes. The worker's
// wait() reports false once every sender is gone. Senders are copyable;
// both ends are safe to use from any thread.
#pragma once

#include <variant>

#include "base/runtime/channel.hpp"

namespace tessarin::rt {

class NudgeSender {
public:
  explicit NudgeSender(Sender<std::monostate> sender) : sender_(std::move(sender)) {}
  // True when this nudge was queued; false when one was already pending
  // (dropped) or the worker is gone.
  bool nudge() const { return sender_.try_send(std::monostate{}) == TrySend::sent; }

private:
  Sender<std::monostate> sender_;
};

class NudgeReceiver {
public:
  explicit NudgeReceiver(Receiver<std::monostate> receiver) : receiver_(std::move(receiver)) {}
  // Waits for a nudge; false once every sender is gone.
  Awaitable<bool> wait() { co_return (co_await receiver_.recv()).has_value(); }
  // Takes a pending nudge, if any.
  bool try_take() { return receiver_.try_recv().has_value(); }

  bool ready_now() const { return receiver_.ready_now(); }
  Awaitable<void> wait_ready() const { return receiver_.wait_ready(); }

private:
  Receiver<std::monostate> receiver_;
};

struct Nudge {
  NudgeSender sender;
  NudgeReceiver receiver;
};

inline Nudge nudge_channel() {
  auto [sender, receiver] = channel<std::monostate>(1);
  return Nudge{NudgeSender(std::move(sender)), NudgeReceiver(std::move(receiver))};
}

}  // namespace tessarin::rt
