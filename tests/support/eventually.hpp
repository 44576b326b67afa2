// Waiting in a test for something another thread or process brings about:
// `done` is asked every `every` until it holds or `limit` has passed. The
// limit only matters when the test is failing, so it is generous: a
// sanitized build on a machine running many tests at once is slow.
//
// Header-only; call it from the test's own thread.
#pragma once

#include <chrono>
#include <thread>

namespace tessarin::test {

template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace tessarin::test
