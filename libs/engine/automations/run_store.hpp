// The run database automation-runs.sqlite3: one row per run (the record and
// the payload as JSON, with the status and chat beside them for the
// indexes) and one row per trigger event already turned into a run.
//
// Safe for concurrent use: one connection behind one lock, held for one
// operation at a time (the prune's two statements under one hold). Every
// call blocks on SQLite. Failures read "automation runs: " and SQLite's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time/clock.hpp"
#include "api/automations/automation_run.hpp"

namespace tessarin::sync {
class Connection;
class Query;
}

namespace tessarin::engine::automations {

using api::automations::AutomationRun;
using api::automations::DiffStat;
using api::automations::RunOutcome;
using api::automations::RunPayload;
using api::automations::RunStatus;
using api::automations::RunTrigger;
using api::automations::SkipReason;
using api::automations::TriggerKind;
using api::automations::is_open_status;
using api::automations::new_run_id;
using api::automations::payload_from_json;
using api::automations::payload_to_json;
using api::automations::run_from_json;
using api::automations::run_status_word;
using api::automations::run_to_json;
namespace skip = api::automations::skip;

inline constexpr std::string_view runs_file_name = "automation-runs.sqlite3";

class RunStore {
public:
  // Opens (creating) the database with WAL, a 5 s busy wait, and the schema.
  static Result<std::unique_ptr<RunStore>> open(const std::filesystem::path& file);
  ~RunStore();
  RunStore(const RunStore&) = delete;
  RunStore& operator=(const RunStore&) = delete;

  Result<void> insert_run(const AutomationRun& run, const RunPayload& payload);
  // Rewrites the record with its status and chat; an unknown id changes nothing.
  Result<void> update_run(const AutomationRun& run);
  // update_run only while the stored run is still in `expected`; false
  // when it had moved on (another writer got there first).
  Result<bool> update_run_if(const AutomationRun& run, RunStatus expected);
  Result<void> update_payload(std::string_view run_id, const RunPayload& payload);
  // Nothing for an unknown id; "deserialize: ..." for a row that does not read.
  Result<std::optional<std::pair<AutomationRun, RunPayload>>> load_run(std::string_view run_id);

  // Runs of every automation created at or after `since`, newest first.
  Result<std::vector<AutomationRun>> runs_since(Timestamp since, std::int64_t limit);
  // One automation's newest runs.
  Result<std::vector<AutomationRun>> latest_runs(std::string_view automation_id, std::int64_t limit);
  // Runs in any of the statuses, oldest first.
  Result<std::vector<AutomationRun>> runs_with_statuses(std::span<const RunStatus> statuses);
  // Runs whose chat is `chat_id`, newest first.
  Result<std::vector<AutomationRun>> chat_runs(std::string_view chat_id, std::int64_t limit);
  // The runs not skipped, created at or after `since`.
  Result<std::int64_t> count_runs_since(std::string_view automation_id, Timestamp since);

  // True when the event is new (and now recorded).
  Result<bool> record_event(std::string_view automation_id, std::string_view event_id,
                            std::optional<std::string_view> run_id, Timestamp at);
  Result<bool> event_seen(std::string_view automation_id, std::string_view event_id);
  // The evaluations a stop cut short: event ids recorded for a run that was
  // never stored, while no run of the automation was made at that moment
  // (an event fanned out into item runs made those). One entry per run id,
  // its ids in the order they were recorded, oldest evaluation first.
  struct CutEvaluation {
    std::string automation_id;
    std::string run_id;
    std::vector<std::string> event_ids;
    Timestamp at{};
  };
  Result<std::vector<CutEvaluation>> cut_evaluations();
  // Moves the events recorded for `run_id` to `at`, the moment of the
  // evaluation that takes them over.
  Result<void> retime_events(std::string_view automation_id, std::string_view run_id, Timestamp at);

  // Drops the runs that are not open and are older than 90 days or beyond
  // the automation's 500 newest, then its events older than 90 days.
  Result<void> prune_runs(std::string_view automation_id, Timestamp now);
  // A deleted automation's runs, then its events.
  Result<void> delete_automation(std::string_view automation_id);

private:
  explicit RunStore(std::unique_ptr<sync::Connection> db);
  // The clause is always one of this file's fixed texts.
  Result<std::vector<AutomationRun>> select_runs(const char* sql, const std::function<void(sync::Query&)>& bind);

  std::mutex mutex_;
  std::unique_ptr<sync::Connection> db_;
};

// Whole milliseconds since the epoch, as the run database stores times.
std::int64_t run_store_ms(Timestamp t);

}  // namespace tessarin::engine::automations
