// The background tasks a Cloud service starts (machine teardowns, the
// runner's checkout and heartbeat), kept so that the service's stop ends
// them. Safe from any thread.
#pragma once

#include <mutex>
#include <vector>

#include "base/runtime/task.hpp"

namespace tessarin::engine::cloud {

class BackgroundTasks {
public:
  void keep(rt::AbortHandle task) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      task.abort();
      return;
    }
    tasks_.push_back(std::move(task));
  }
  void abort_all() {
    std::vector<rt::AbortHandle> tasks;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.abort();
  }

private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<rt::AbortHandle> tasks_;
};

}  // namespace tessarin::engine::cloud
