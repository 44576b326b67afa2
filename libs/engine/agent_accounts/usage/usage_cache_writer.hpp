// Writes `usage-cache.json` behind the list that changed it: a forced list
// answers with the entries in memory and hands the copy here, so that the
// file's durable write does not hold the reply.
//
// One write runs at a time, on the blocking pool, and always with the
// newest entries: a copy handed in while a write runs replaces any copy
// still waiting, so an older copy never lands after a newer one. flush()
// waits until the file holds the last copy handed in; the accounts service
// awaits it when it stops.
#pragma once

#include <filesystem>
#include <memory>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task_tracker.hpp"
#include "engine/agent_accounts/usage/usage_cache.hpp"

namespace tessarin::engine::agent_accounts {

class UsageCacheWriter {
public:
  explicit UsageCacheWriter(std::filesystem::path data_dir);
  ~UsageCacheWriter();
  UsageCacheWriter(const UsageCacheWriter&) = delete;
  UsageCacheWriter& operator=(const UsageCacheWriter&) = delete;

  // Returns at once; the write runs as a task on `executor`.
  void write(const rt::Executor& executor, UsageEntries entries);
  // Waits until no write is waiting or running.
  rt::Awaitable<void> flush();

  struct State;

private:
  std::shared_ptr<State> state_;
  rt::TaskTracker tasks_;
};

}  // namespace tessarin::engine::agent_accounts
