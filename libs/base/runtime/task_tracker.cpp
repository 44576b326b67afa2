/*
 * Keeps a locked map of abort handles by id, filled before each task starts and emptied by the
 * Membership in its coroutine frame, so wait() ends once the map is empty.
 */
#include "base/runtime/task_tracker.hpp"

#include <vector>

namespace tessarin::rt {

struct TaskTracker::State : detail::WaitSite {
  std::map<std::uint64_t, AbortHandle> tasks;  // under mutex
  std::uint64_t next_id = 0;                   // under mutex
};

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}
TaskTracker::~TaskTracker() = default;

std::uint64_t TaskTracker::next_id() {
  std::lock_guard lock(state_->mutex);
  // Ids count up from 1 without reuse, so a leaving task erases only its own entry.
  return ++state_->next_id;
}

// Called before the task is started, so it cannot have left already.
void TaskTracker::enter(std::uint64_t id, AbortHandle handle) {
  std::lock_guard lock(state_->mutex);
  state_->tasks.emplace(id, std::move(handle));
}

TaskTracker::Membership::~Membership() {
  // Moving a Membership leaves the source without state, so only the last owner removes the entry.
  if (!state_) return;
  AbortHandle leaving;  // released outside the lock
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->tasks.find(id_); it != state_->tasks.end()) {
    leaving = std::move(it->second);
    state_->tasks.erase(it);
  }
  if (state_->tasks.empty()) state_->wake_all_locked();
}

void TaskTracker::abort_all() {
  std::vector<AbortHandle> handles;
  {
    // Tasks entering after this copy are not aborted.
    std::lock_guard lock(state_->mutex);
    for (auto& [id, handle] : state_->tasks) handles.push_back(handle);
  }
  for (auto& handle : handles) handle.abort();
}

Awaitable<void> TaskTracker::wait() const {
  // Held in the coroutine frame, this keeps the state alive if the tracker is destroyed mid-wait.
  auto state = state_;
  co_await detail::park(state, [s = state.get()] { return s->tasks.empty(); });
}

std::size_t TaskTracker::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

}  // namespace tessarin::rt
