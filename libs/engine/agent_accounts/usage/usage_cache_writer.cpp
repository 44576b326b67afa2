#include "engine/agent_accounts/usage/usage_cache_writer.hpp"

#include <mutex>
#include <optional>

#include "base/runtime/blocking.hpp"

namespace tessarin::engine::agent_accounts {

struct UsageCacheWriter::State {
  std::filesystem::path data_dir;
  std::mutex mutex;
  std::optional<UsageEntries> waiting;  // under mutex
  bool writing = false;                 // under mutex: a drain task runs
};

namespace {

// Writes the waiting copy until none is left; the flag goes down under the
// same lock that finds nothing waiting, so no copy is left behind.
rt::Awaitable<void> drain(std::shared_ptr<UsageCacheWriter::State> state) {
  for (;;) {
    std::optional<UsageEntries> next;
    {
      std::lock_guard lock(state->mutex);
      if (!state->waiting) {
        state->writing = false;
        co_return;
      }
      next = std::move(state->waiting);
      state->waiting.reset();
    }
    // save_usage_cache logs its own failures.
    auto save = [dir = state->data_dir, entries = std::move(*next)] { save_usage_cache(dir, entries); };
    auto saving = rt::run_blocking(std::move(save));
    (void)co_await std::move(saving);
  }
}

}  // namespace

UsageCacheWriter::UsageCacheWriter(std::filesystem::path data_dir) : state_(std::make_shared<State>()) {
  state_->data_dir = std::move(data_dir);
}

UsageCacheWriter::~UsageCacheWriter() = default;

void UsageCacheWriter::write(const rt::Executor& executor, UsageEntries entries) {
  {
    std::lock_guard lock(state_->mutex);
    state_->waiting = std::move(entries);
    if (state_->writing) return;
    state_->writing = true;
  }
  (void)tasks_.spawn(executor, drain(state_));
}

rt::Awaitable<void> UsageCacheWriter::flush() { co_await tasks_.wait(); }

}  // namespace tessarin::engine::agent_accounts
