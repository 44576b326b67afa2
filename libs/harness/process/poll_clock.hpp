// The clock of the harness's blocking pollers (version probes, the
// login-shell capture): monotonic time and a blocking sleep, injectable so
// that tests can let their timeouts pass in simulated time.
//
// Implementations are safe for concurrent use. Sleeping blocks the calling
// thread, so a PollClock belongs in blocking sections only; asynchronous
// code uses the runtime's Clock.
#pragma once

#include <chrono>
#include <memory>

namespace tessarin::harness {

class PollClock {
public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  PollClock() = default;
  PollClock(const PollClock&) = delete;
  PollClock& operator=(const PollClock&) = delete;
  virtual ~PollClock() = default;

  virtual time_point now() const = 0;
  virtual void sleep_for(duration d) = 0;
};

// The monotonic system clock with real sleeps; one shared instance.
std::shared_ptr<PollClock> steady_poll_clock();

}  // namespace tessarin::harness
