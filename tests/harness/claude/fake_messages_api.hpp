// A small stand-in for the Messages API on loopback, so that the real Claude
// Code program can run a turn offline (ANTHROPIC_BASE_URL points here).
// Streamed requests get server-sent events: a tool call reading the file the
// prompt names ("read <path>"), and once its result comes back, or for any
// other prompt, a short text. Other requests get a plain JSON message, and
// unknown paths a 404.
//
// Serves on its own thread, one thread per connection; start and stop from
// the test's thread. Safe to read `requests()` from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessarin::harness::claude::testing {

class FakeMessagesApi {
public:
  FakeMessagesApi();
  ~FakeMessagesApi();
  FakeMessagesApi(const FakeMessagesApi&) = delete;
  FakeMessagesApi& operator=(const FakeMessagesApi&) = delete;

  std::string base_url() const;
  // "METHOD target" of every request served so far.
  std::vector<std::string> requests() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarin::harness::claude::testing
