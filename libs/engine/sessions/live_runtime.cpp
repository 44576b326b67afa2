/*
 * Carries signals and inputs between the sessions table and a runtime's task, and decides whether
 * a running agent can take a new request. Pending inputs and waiting questions have separate
 * mutexes, and no method here holds both at once.
 */
#include "engine/sessions/live_runtime.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace tessarin::engine::sessions {

std::vector<PendingInput> RuntimeShared::close() {
  std::lock_guard lock(pending_mu);
  closed.store(true);
  return std::exchange(pending_inputs, {});
}

bool RuntimeShared::remove_pending(std::string_view message_id) {
  std::lock_guard lock(pending_mu);
  return std::erase_if(pending_inputs, [&](const PendingInput& p) { return p.message_id == message_id; }) > 0;
}

std::optional<PendingInput> RuntimeShared::take_pending(std::string_view message_id) {
  std::lock_guard lock(pending_mu);
  std::optional<PendingInput> first;
  std::erase_if(pending_inputs, [&](PendingInput& p) {
    if (p.message_id != message_id) return false;
    if (!first) first = std::move(p);
    return true;
  });
  return first;
}

void RuntimeShared::drop_waiters() {
  std::map<std::string, AnswerSender, std::less<>> taken;
  {
    // The map is swapped out under the lock and answered after it is released, so a woken receiver
    // can take `waiters_mu` itself.
    std::lock_guard lock(waiters_mu);
    taken.swap(input_waiters);
    approval_requests.clear();
  }
  for (auto& [id, sender] : taken) sender.send({});
}

void RuntimeShared::ask_to_end() {
  {
    // No steer enters once the flag is set (steers check it under this lock).
    std::lock_guard lock(pending_mu);
    closed.store(true);
  }
  // The wake comes last, so the task finds the stop and the cancellation already in place when it
  // runs.
  stop.send(true);
  drop_waiters();
  cancel.cancel();
  wake.notify_one();
}

// Awaits into a named value: GCC 12 miscompiles a co_await inside a
// condition.
rt::Awaitable<void> until_set(rt::WatchReceiver<bool> flag) {
  for (;;) {
    if (flag.get()) co_return;
    auto next = co_await flag.next();
    if (!next) co_return;
  }
}

StartVerdict LiveRuntime::compare_start(doc::HarnessKind next_kind, const SessionStart& request) const {
  if (next_kind != kind || !harness) return StartVerdict::Restart;
  // Goes from the least disruptive verdict to the most; the first match wins.
  if (harness->same_launch_config(start, request)) return StartVerdict::Keep;
  if (harness->same_session_config(start, request)) return StartVerdict::Reconfigure;
  return StartVerdict::Restart;
}

std::optional<std::string> executable_fingerprint(const harness::Harness& harness) {
  auto path = harness.resolve_executable();
  if (!path) return std::nullopt;
  std::error_code ec;
  // Resolves symbolic links, so pointing a link at another program changes the fingerprint.
  auto canonical = std::filesystem::canonical(*path, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return std::nullopt;
  // Nanoseconds are padded to nine digits: 5 s and 7 ns read "5.000000007".
  return fmt::format("{}:{}.{:09}:{}", canonical.string(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
}

}  // namespace tessarin::engine::sessions
