// A host on a test clock with the table operations, a runtime to await the
// run coroutines on, and helpers to place automations and runs.
#pragma once

#include <gtest/gtest.h>

#include "base/runtime/task.hpp"
#include "base/time/rfc3339.hpp"
#include "engine/automations/automation_host.hpp"
#include "engine/automations/fired_event.hpp"
#include "support/temp_dir.hpp"
#include "table_ops.hpp"

namespace tessarin::engine::automations::fixtures {

inline Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

struct RunFixture {
  test::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  std::shared_ptr<TableOps> ops = std::make_shared<TableOps>();
  Timestamp now = at("2026-03-10T09:00:00Z");
  std::shared_ptr<AutomationHost> host;

  const rt::Clock* timers;

  // `timers` must outlive the fixture.
  explicit RunFixture(const rt::Clock& timers = rt::system_clock()) : timers(&timers) {
    ops->projects["p"] = {.id = "p", .name = "Project", .path = dir.path().string()};
    reopen();
  }
  void reopen() { reopen_with_keys({}); }
  void reopen_with_keys(std::function<void(std::string_view, std::optional<std::string_view>)> run_keys) {
    host = AutomationHost::open({.data_folder = dir.path() / "data",
                                 .ops = ops,
                                 .clock = [this] { return now; },
                                 .timers = *timers,
                                 .env = env::Environment::from_process(),
                                 .run_keys = std::move(run_keys)})
               .value();
  }
  template <class T>
  auto await(rt::Awaitable<T> work) {
    return rt::block_on(runtime, std::move(work));
  }
  // Stored as given (no validation), with its state's last check.
  api::automations::Automation put(api::automations::Automation a, std::optional<Timestamp> last_check) {
    if (a.id.empty()) a.id = "aut_" + std::to_string(++counter);
    EXPECT_TRUE(host->store()
                    .save([&](DefsFile& defs) -> Result<void> {
                      std::erase_if(defs.automations, [&](const auto& x) { return x.id == a.id; });
                      defs.automations.push_back(a);
                      AutomationState& state = state_entry(defs, a.id);
                      if (last_check) state.last_check = proto::UtcTime{*last_check};
                      else state.last_check.reset();
                      return {};
                    })
                    .has_value());
    return a;
  }
  AutomationRun put_run(const std::string& automation_id, RunStatus status, Timestamp created,
                        RunPayload payload = {}) {
    AutomationRun run = new_run(automation_id,
                                RunTrigger{.kind = TriggerKind::Schedule, .fired_at = proto::UtcTime{created}, .label = "Run now"},
                                status, created);
    EXPECT_TRUE(host->runs().insert_run(run, payload).has_value());
    return run;
  }
  std::vector<AutomationRun> runs_of(const std::string& automation_id) {
    auto runs = host->runs().latest_runs(automation_id, 500).value();
    std::reverse(runs.begin(), runs.end());  // oldest first
    return runs;
  }
  AutomationRun load(const std::string& run_id) { return host->runs().load_run(run_id).value().value().first; }
  RunPayload payload(const std::string& run_id) { return host->runs().load_run(run_id).value().value().second; }

  int counter = 0;
};

// A run fixture whose timers' clock is simulated and moved on with its wall
// clock, unless a test sets the wall clock alone: the run watch times runs on
// the timers' clock.
struct TimedRunFixture {
  rt::SimClock clock;
  RunFixture f{clock};

  void pass(std::chrono::nanoseconds d) {
    f.now += d;
    clock.advance(std::chrono::duration_cast<rt::Duration>(d));
  }
  void pass_to(Timestamp t) { pass(t - f.now); }
};

}  // namespace tessarin::engine::automations::fixtures
