#include "sync/chat/burst_applier.hpp"

#include <deque>
#include <exception>
#include <mutex>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/notify.hpp"

namespace tessarin::sync {

constexpr std::string_view log_target = "tessarin_sync::chat_client";

struct BurstApplier::State {
  explicit State(ChatClient c) : client(std::move(c)) {}

  ChatClient client;
  std::mutex mutex;
  std::deque<std::vector<ChatFrame>> queue;  // under mutex
  bool running = false;                      // under mutex: a pool job is on its way
  bool failed = false;                       // under mutex
  // Told of every burst the job takes and of its end; the session waits
  // on it.
  rt::Notify changed;

  // The pool job: takes bursts until none is left.
  static void drain(const std::shared_ptr<State>& self) {
    for (;;) {
      std::vector<ChatFrame> burst;
      {
        std::lock_guard lock(self->mutex);
        if (self->queue.empty() || self->failed) {
          self->queue.clear();
          self->running = false;
          break;
        }
        burst = std::move(self->queue.front());
        self->queue.pop_front();
      }
      self->changed.notify_one();
      bool applied = false;
      try {
        applied = self->client.apply_catch_up(burst);
      } catch (const std::exception& e) {
        // Ends the session (it redials) rather than the process; the job
        // must end for the session to see it.
        LOG_ERROR(log_target, "chat2: applying a catch-up burst failed", {"error", e.what()});
      } catch (...) {
        LOG_ERROR(log_target, "chat2: applying a catch-up burst failed");
      }
      if (!applied) {
        std::lock_guard lock(self->mutex);
        self->failed = true;
      }
    }
    self->changed.notify_one();
  }
};

BurstApplier::BurstApplier(ChatClient client) : state_(std::make_shared<State>(std::move(client))) {}

void BurstApplier::add(std::vector<ChatFrame> frames) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(frames));
    start = !std::exchange(state_->running, true);
  }
  if (start) rt::post_blocking(state_->client.executor(), [state = state_] { State::drain(state); });
}

rt::Awaitable<void> BurstApplier::room_for(std::size_t bursts) {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->queue.size() < bursts) co_return;
    }
    co_await state_->changed.notified();
  }
}

bool BurstApplier::failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

bool BurstApplier::idle() const {
  std::lock_guard lock(state_->mutex);
  return !state_->running;
}

rt::Awaitable<bool> BurstApplier::finish() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->running) co_return !state_->failed;
    }
    co_await state_->changed.notified();
  }
}

}  // namespace tessarin::sync
