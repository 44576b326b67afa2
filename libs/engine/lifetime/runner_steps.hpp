// The steps a Cloud runner records while it prepares a session's checkout
// (cloning, creating the branch...), so that whoever watches the runner
// status sees them begin, finish or fail.
//
// Safe from any thread: the list is under the status's lock, and every
// write is announced on the status's watch after the lock is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/watch.hpp"

namespace tessarin::engine {

struct RunnerStep {
  std::string label;
  std::optional<std::string> detail;
  std::optional<std::string> error;
  std::string key;
  bool ok = true;
  bool running = true;
};

class RunnerStatus {
public:
  RunnerStatus() = default;
  RunnerStatus(const RunnerStatus&) = delete;
  RunnerStatus& operator=(const RunnerStatus&) = delete;

  // Appends a running step; returns its position.
  std::size_t begin_step(std::string key, std::string label, std::optional<std::string> detail = std::nullopt);
  // Ends the step at `position` (the detail stays); a position past the end
  // changes nothing but still wakes the watchers.
  void finish_step(std::size_t position, std::string label, std::optional<std::string> error, bool ok);
  // A step that ends as it is recorded.
  void record_step(std::string key, std::string label);

  // Records that the session checkout has ended (whichever way), for the
  // watchers waiting on it.
  void mark_checkout_done();
  bool checkout_done() const;

  std::vector<RunnerStep> steps() const;
  // The revision counter watchers wait on; one increment per write.
  rt::WatchReceiver<std::uint64_t> watch() const { return revision_.subscribe(); }

private:
  void announce();

  mutable std::mutex mutex_;
  std::vector<RunnerStep> steps_;
  bool checkout_done_ = false;
  rt::WatchSender<std::uint64_t> revision_{0};
};

}  // namespace tessarin::engine
