// Notify: wake one waiting task, or store one permit for the next waiter.
//
// notify_one() with no task waiting stores a single permit (many notifies
// store one), so a notify that comes before the wait is not lost. Waiters
// are woken in the order they started waiting. Safe to use from any thread;
// notified() can be cut short by an abort or a token.
#pragma once

#include <memory>

#include "base/runtime/runtime.hpp"

namespace tessarin::rt {

class Notify {
public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Waits for a notification (or takes the stored permit at once).
  Awaitable<void> notified();
  // Takes the stored permit if there is one.
  bool try_take();

  // For select: notified() would not wait.
  bool ready_now() const;
  Awaitable<void> wait_ready() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessarin::rt
