// A scope guard that aborts a task when it goes: for a helper task that must
// end with the scope that started it, however that scope ends (a coroutine
// frame destroyed by a cancel included). Not copyable; one per task.
#pragma once

#include <utility>

#include "base/runtime/task.hpp"

namespace tessarin::rt {

struct AbortOnExit {
  AbortHandle task;
  AbortOnExit() = default;
  explicit AbortOnExit(AbortHandle held) : task(std::move(held)) {}
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() { task.abort(); }
};

}  // namespace tessarin::rt
