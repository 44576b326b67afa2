// The process the automation store's crash test kills. It opens the store
// and the run database in FOLDER, then in turn inserts a run, moves it to
// running, and saves the definitions with one more automation, printing
// "run <n>" and "saved <n>" once each write returned.
//
// Usage: automations_crash_child FOLDER
#include <string>

#include "engine/automations/automation_store.hpp"
#include "engine/automations/run_store.hpp"
#include "support/crash_child.hpp"

namespace {

using namespace tessarin;
using namespace tessarin::engine::automations;

int die(const std::string& what) { return test::crash_child::fail("automations crash child", what); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return die("usage: automations_crash_child FOLDER");
  const std::filesystem::path folder = argv[1];
  auto store = AutomationStore::open(folder);
  if (!store) return die(store.error().message());
  auto runs = RunStore::open(folder / runs_file_name);
  if (!runs) return die(runs.error().message());
  for (int n = 0;; ++n) {
    AutomationRun run;
    run.id = "run_" + std::to_string(n);
    run.automation_id = "aut_" + std::to_string(n % 7);
    run.trigger = {.kind = TriggerKind::Manual, .fired_at = {now_timestamp()}, .label = "Run by hand"};
    run.created_at = {now_timestamp()};
    run.summary = std::string(2000, 'x');
    if (auto r = (*runs)->insert_run(run, {}); !r) return die(r.error().message());
    run.status = RunStatus::Running;
    run.chat_id = "chat-" + std::to_string(n);
    if (auto r = (*runs)->update_run(run); !r) return die(r.error().message());
    test::crash_child::report("run " + std::to_string(n));
    auto saved = (*store)->save([&](DefsFile& defs) -> Result<void> {
      api::automations::Automation a;
      a.id = "aut_" + std::to_string(n);
      a.name = std::string(500, 'n');
      a.project_id = "p";
      defs.automations.push_back(std::move(a));
      return {};
    });
    if (!saved) return die(saved.error().message());
    test::crash_child::report("saved " + std::to_string(n));
  }
}
