// A command runner for source-control tests that starts nothing: each run
// is recorded and answered by the test's script (a function of the request,
// or a queue of canned answers), optionally held until the test releases it.
//
// Header-only. Runs complete on the task that awaits them; the recorded
// requests are read by the test's thread between steps of a simulated
// runtime, so no lock is needed.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime/oneshot.hpp"
#include "engine/source_control/command_runner.hpp"

namespace tessarin::test {

namespace sc = ::tessarin::engine::source_control;

inline sc::CommandOutput gh_success(std::string stdout_bytes) {
  return sc::CommandOutput{std::move(stdout_bytes), {}, true, false};
}
inline sc::CommandOutput gh_failure(std::string stderr_bytes, std::string stdout_bytes = {}) {
  return sc::CommandOutput{std::move(stdout_bytes), std::move(stderr_bytes), false, false};
}

class ScriptedCommandRunner final : public sc::CommandRunner {
public:
  using Script = std::function<sc::RunResult(const sc::CommandRequest&)>;

  explicit ScriptedCommandRunner(Script script = {}) : script_(std::move(script)) {}

  // Answers the next runs in order, before the script is asked.
  void queue(sc::RunResult answer) { queued_.push_back(std::move(answer)); }
  // Runs wait until `release_all` while held.
  void hold(bool on) { held_ = on; }
  void release_all() {
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& tx : waiting) tx.send(true);
  }

  rt::Awaitable<sc::RunResult> run(sc::CommandRequest request) override {
    requests.push_back(request);
    if (held_) {
      auto gate = rt::oneshot<bool>();
      waiting_.push_back(std::move(gate.sender));
      (void)co_await gate.receiver.recv();
    }
    if (!queued_.empty()) {
      auto answer = std::move(queued_.front());
      queued_.pop_front();
      co_return answer;
    }
    if (script_) co_return script_(request);
    co_return std::unexpected(sc::RunError{sc::RunErrorKind::Other});
  }

  std::vector<sc::CommandRequest> requests;

private:
  Script script_;
  std::deque<sc::RunResult> queued_;
  bool held_ = false;
  std::vector<rt::OneshotSender<bool>> waiting_;
};

}  // namespace tessarin::test
