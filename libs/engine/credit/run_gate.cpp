/*
 * Runs the optional hook and then commit credit on a start request, in that order, so credit sees
 * the environment as the hook left it.
 */
#include "engine/credit/run_gate.hpp"

#include "base/runtime/blocking.hpp"

namespace tessarin::engine::credit {

void RunGate::set_run_hook(RunHook hook) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as null, which lets `prepare` test one pointer.
  hook_ = hook ? std::make_shared<const RunHook>(std::move(hook)) : nullptr;
}

rt::Awaitable<Result<void>> RunGate::prepare(harness::HarnessKind kind, harness::SessionStart& start) const {
  std::shared_ptr<CommitCredit> credit;
  std::shared_ptr<const RunHook> hook;
  {
    // Copies are taken so that the lock is gone before the first wait; a hook replaced meanwhile
    // stays alive until this run is done with it.
    std::lock_guard lock(mutex_);
    credit = credit_;
    hook = hook_;
  }
  if (hook) {
    auto ran = co_await (*hook)(kind, start);
    if (!ran) co_return ran;
  }
  // Spares the move to a blocking thread when there is nothing to add.
  if (!credit || !credit->state().enabled) co_return Result<void>{};
  auto add = [&credit, &start] { credit->add_git_env(start.env); };
  co_return co_await rt::run_blocking(std::move(add));
}

}  // namespace tessarin::engine::credit
