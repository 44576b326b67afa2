/*
 * Keeps the list of checkout steps and the done flag under one mutex, and bumps a revision after
 * each write so that watchers read the state again.
 */
#include "engine/lifetime/runner_steps.hpp"

namespace tessarin::engine {

// Callers release mutex_ first, so a watcher that wakes and calls steps() does not find it still
// held by the writer.
void RunnerStatus::announce() {
  revision_.modify([](std::uint64_t& r) { ++r; });
}

std::size_t RunnerStatus::begin_step(std::string key, std::string label, std::optional<std::string> detail) {
  std::size_t position;
  {
    std::lock_guard lock(mutex_);
    // Steps are only appended, so this index stays valid for finish_step.
    position = steps_.size();
    steps_.push_back(RunnerStep{std::move(label), std::move(detail), std::nullopt, std::move(key), true, true});
  }
  announce();
  return position;
}

void RunnerStatus::finish_step(std::size_t position, std::string label, std::optional<std::string> error, bool ok) {
  {
    std::lock_guard lock(mutex_);
    if (position < steps_.size()) {
      auto& step = steps_[position];
      step.label = std::move(label);
      step.error = std::move(error);
      step.ok = ok;
      step.running = false;
    }
  }
  announce();
}

void RunnerStatus::record_step(std::string key, std::string label) {
  // The label is copied here because finish_step needs it again. Watchers get two revisions and
  // may briefly see the step running.
  auto position = begin_step(std::move(key), label);
  finish_step(position, std::move(label), std::nullopt, true);
}

void RunnerStatus::mark_checkout_done() {
  {
    std::lock_guard lock(mutex_);
    checkout_done_ = true;
  }
  announce();
}

bool RunnerStatus::checkout_done() const {
  std::lock_guard lock(mutex_);
  return checkout_done_;
}

std::vector<RunnerStep> RunnerStatus::steps() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is held, so the caller gets a consistent snapshot.
  return steps_;
}

}  // namespace tessarin::engine
