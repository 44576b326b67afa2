// `RunGate`: what the engine does to an agent run's start request before the
// agent program starts (a session turn or an automatic chat title): first the
// optional run hook, whose failure stops the run with its text, then commit
// credit, when the engine has it. Waiting for a kind whose program
// is being updated is the harness registry's `get_when_ready`, taken by the
// caller beside this.
//
//   if (auto r = co_await gate->prepare(kind, start); !r) fail the run with r.error().message()
//
// Thread-safe: the run hook is replaced under a lock and read as a copy;
// many runs prepare at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/credit/commit_credit.hpp"
#include "harness/adapter/session.hpp"

namespace tessarin::engine::credit {

// Called with the run's kind and start request, which it may change; a
// failure stops the run.
using RunHook = std::function<rt::Awaitable<Result<void>>(harness::HarnessKind, harness::SessionStart&)>;

class RunGate {
public:
  // Without commit credit runs start without credit.
  explicit RunGate(std::shared_ptr<CommitCredit> credit = nullptr) : credit_(std::move(credit)) {}
  RunGate(const RunGate&) = delete;
  RunGate& operator=(const RunGate&) = delete;

  void set_run_hook(RunHook hook);

  // Prepares `start` for a run of `kind`: the run hook (its failure is
  // returned at once), then commit credit (on a blocking thread; its own
  // failures only log). `start` must outlive the wait.
  rt::Awaitable<Result<void>> prepare(harness::HarnessKind kind, harness::SessionStart& start) const;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<CommitCredit> credit_;
  std::shared_ptr<const RunHook> hook_;
};

}  // namespace tessarin::engine::credit
