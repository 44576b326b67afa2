#include "base/runtime/threads.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "base/runtime/panic.hpp"

namespace tessarin::rt {

namespace {

constexpr std::string_view log_target = "tessarin_app";

}  // namespace

struct ThreadGroup::State {
  struct Entry {
    std::string name;
    std::thread thread;
    std::shared_ptr<bool> ended;  // under mutex; shared with the thread, which may outlive its entry
  };

  std::optional<std::chrono::steady_clock::duration> stop_limit;
  std::stop_source stop_source;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  std::vector<Entry> entries;
  // Threads still running past the stop limit: no longer counted, joined
  // when the group goes.
  std::vector<Entry> parked;

  // Joins the threads that have ended; they hold no lock on their way out.
  void reap_locked() {
    std::erase_if(entries, [](Entry& e) {
      if (!*e.ended) return false;
      e.thread.join();
      return true;
    });
  }
};

ThreadGroup::ThreadGroup(std::optional<std::chrono::steady_clock::duration> stop_limit)
    : state_(std::make_shared<State>()) {
  state_->stop_limit = stop_limit;
}

ThreadGroup::~ThreadGroup() {
  stop();
  std::vector<State::Entry> parked;
  {
    std::lock_guard lock(state_->mutex);
    parked = std::move(state_->parked);
    state_->parked.clear();
  }
  const auto self = std::this_thread::get_id();
  for (auto& e : parked) {
    // A group that one of its own threads destroys cannot wait for that
    // thread; it holds only the group's shared state and ends on its own.
    if (e.thread.get_id() == self) e.thread.detach();
    else e.thread.join();
  }
}

Result<void> ThreadGroup::start(std::string_view name, std::move_only_function<void(std::stop_token)> fn) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return fail("thread group stopped");
  state_->reap_locked();
  auto ended = std::make_shared<bool>(false);
  std::thread thread;
  try {
    // The new thread takes the lock only to count itself out, after this
    // entry is in place.
    thread = std::thread([state = state_, ended, name = std::string(name).substr(0, 15),
                          work = std::move(fn)]() mutable {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      try {
        auto run = std::move(work);
        run(state->stop_source.get_token());
      } catch (...) {
        report_panic(std::current_exception(), std::source_location::current());
      }
      std::lock_guard count_out(state->mutex);
      *ended = true;
      state->changed.notify_all();
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  state_->entries.push_back(State::Entry{std::string(name), std::move(thread), std::move(ended)});
  return {};
}

bool ThreadGroup::stop() {
  state_->stop_source.request_stop();
  const auto self = std::this_thread::get_id();
  std::vector<std::string> left;  // the names of those still running
  bool all_ended = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopped = true;
    auto others_ended = [&] {
      for (const auto& e : state_->entries)
        if (!*e.ended && e.thread.get_id() != self) return false;
      return true;
    };
    if (state_->stop_limit)
      all_ended = state_->changed.wait_for(lock, *state_->stop_limit, others_ended);
    else
      state_->changed.wait(lock, others_ended);
    all_ended = all_ended || others_ended();
    state_->reap_locked();
    for (auto& e : state_->entries) {
      if (e.thread.get_id() != self) left.push_back(e.name);
      state_->parked.push_back(std::move(e));
    }
    state_->entries.clear();
  }
  for (const auto& name : left)
    LOG_WARN(log_target, "thread still running when its owner stopped; joined when the group goes", {"thread", name});
  return all_ended;
}

std::size_t ThreadGroup::running() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& e : state_->entries) n += !*e.ended;
  return n;
}

}  // namespace tessarin::rt
