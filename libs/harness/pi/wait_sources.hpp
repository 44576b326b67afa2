// Select sources of the Pi session's and the request layer's waits: the
// child's exit, a deadline that may be unset, and a source that is switched
// off. Each belongs to one wait of one task.
#pragma once

#include <memory>
#include <optional>

#include "base/runtime/clock.hpp"
#include "base/runtime/notify.hpp"
#include "harness/process/child.hpp"

namespace tessarin::harness::pi {

// Never ready: what a switched-off source waits on.
class NeverReady {
public:
  bool ready_now() const { return false; }
  rt::Awaitable<void> wait_ready() const { return never_->wait_ready(); }

private:
  std::shared_ptr<rt::Notify> never_ = std::make_shared<rt::Notify>();
};

// Ready once the child has been reaped (the wait reaps it); the caller
// then reads the exit with try_wait.
struct ChildExit {
  process::Child* child;
  bool ready_now() const { return child->status().has_value(); }
  rt::Awaitable<void> wait_ready() const { (void)co_await child->wait(); }
};

struct Deadline {
  const rt::Clock& clock;
  std::optional<rt::Instant> at;
  const NeverReady& never;
  bool ready_now() const { return at && clock.now() >= *at; }
  rt::Awaitable<void> wait_ready() const {
    if (!at) co_await never.wait_ready();
    else (void)co_await clock.wait_until(*at);
  }
};

template <class S>
struct Switched {
  const S& source;
  bool on;
  const NeverReady& never;
  bool ready_now() const { return on && source.ready_now(); }
  rt::Awaitable<void> wait_ready() const { return on ? source.wait_ready() : never.wait_ready(); }
};

}  // namespace tessarin::harness::pi
