/*
 * Provides the real-time PollClock, built on the standard steady clock and a sleep of the calling
 * thread.
 */
#include "harness/process/poll_clock.hpp"

#include <thread>

namespace tessarin::harness {

namespace {

class SteadyPollClock final : public PollClock {
public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<PollClock> steady_poll_clock() {
  // The object is stateless and its initialisation is thread-safe, so concurrent callers may share
  // it.
  static const auto instance = std::make_shared<SteadyPollClock>();
  return instance;
}

}  // namespace tessarin::harness
