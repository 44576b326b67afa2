// Select sources that adapters' session loops share: sources that can be
// switched off (`Gated`, with `Never` standing in), a cancellation token, a
// deadline that may be unset, and a child's exit.
//
// Plain views over their sources; each belongs to one wait of one task.
#pragma once

#include <memory>
#include <optional>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/token_source.hpp"
#include "harness/process/child.hpp"

namespace tessarin::harness {

class Never {
public:
  bool ready_now() const { return false; }
  rt::Awaitable<void> wait_ready() const { return never_->wait_ready(); }

private:
  std::shared_ptr<rt::Notify> never_ = std::make_shared<rt::Notify>();
};

template <class S>
struct Gated {
  const S& source;
  bool enabled;
  const Never& never;
  bool ready_now() const { return enabled && source.ready_now(); }
  rt::Awaitable<void> wait_ready() const { return enabled ? source.wait_ready() : never.wait_ready(); }
};

using rt::TokenSource;

struct DeadlineSource {
  const rt::Clock& clock;
  std::optional<rt::Instant> at;
  const Never& never;
  bool ready_now() const { return at && clock.now() >= *at; }
  rt::Awaitable<void> wait_ready() const { return at ? reached(clock, *at) : never.wait_ready(); }

private:
  static rt::Awaitable<void> reached(const rt::Clock& clock, rt::Instant at) { co_await clock.wait_until(at); }
};

// Ready once the child has been reaped (its wait reaps it); the owner then
// reads the exit with try_wait.
struct ChildExit {
  process::Child* child;
  bool ready_now() const { return child->status().has_value(); }
  rt::Awaitable<void> wait_ready() const { return child->exited_or_dropped(); }
};

}  // namespace tessarin::harness
