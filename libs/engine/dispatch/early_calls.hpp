// What the start-up gate asks of the services that can answer a held call
// before the engine is assembled: a call they take is answered from what is
// already open (the document store), and goes on over the assembled engine
// once it is there. One that they decline waits at the gate as any other.
#pragma once

#include <optional>

#include <memory>

#include "base/runtime/runtime.hpp"
#include "base/runtime/watch.hpp"
#include "engine/dispatch/call.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::dispatch {

class EarlyCalls {
public:
  virtual ~EarlyCalls() = default;
  // The call's outcome when it is taken; none, with the call left as it
  // came, when it is declined.
  virtual rt::Awaitable<std::optional<CallResult>> try_call(Call& call) = 0;
};

// Where the early service is bound as the assembly opens it; a call held
// before then learns of it at once.
class EarlyCallsSlot {
public:
  // Once; a second bind changes nothing.
  void bind(std::shared_ptr<EarlyCalls> calls) {
    if (calls && !sender_.get()) sender_.send(std::move(calls));
  }
  // None until bound.
  rt::WatchReceiver<std::shared_ptr<EarlyCalls>> subscribe() const { return sender_.subscribe(); }

private:
  rt::WatchSender<std::shared_ptr<EarlyCalls>> sender_{nullptr};
};

}  // namespace tessarin::engine::dispatch
