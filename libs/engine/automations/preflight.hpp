// Preflight checks: whether a fired event becomes a run. `no_new_commits`
// compares a ref's commit with the one the last run saw; a script decides
// through four files (and may fan the event out into items);
// `no_open_prs_matching` reads the repository's pull requests through gh and
// runs while an open one matches the filters. Also the reading of a script's
// OUTPUT_FILE.
//
// run_preflight is a coroutine; git and the script run as child processes
// with their time limits on the given clock, files are written on the
// blocking pool. It keeps no state besides the script's files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/automations/automation.hpp"
#include "base/env/environment.hpp"
#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/automations/run_store.hpp"

namespace tessarin::engine::automations {

struct PreflightItem {
  std::string id;
  std::string version;
  json::Object vars;
};

namespace preflight {
struct Run {
  // From no_new_commits: the ref and the commit it saw.
  std::optional<std::pair<std::string, std::string>> seen;
};
struct Skip {
  std::string reason;
};
struct Items {
  std::vector<PreflightItem> items;
};
struct Failed {
  std::string message;
};
}  // namespace preflight

using PreflightOutcome = std::variant<preflight::Run, preflight::Skip, preflight::Items, preflight::Failed>;

struct PreflightInputs {
  // automations/<id>; none: a script cannot run.
  std::optional<std::filesystem::path> automation_folder;
  std::vector<AutomationRun> recent_runs;  // newest first
  std::optional<std::string> github_repo;
  json::Value event;
  std::filesystem::path project_folder;
  std::map<std::string, std::string> seen_shas;
  std::optional<std::string> default_ref;
  api::automations::Preflight check;
  std::reference_wrapper<const rt::Clock> clock;
  // What the script, gh and git start from.
  env::Environment env;
};

rt::Awaitable<PreflightOutcome> run_preflight(PreflightInputs inputs);

// The outcome of a script's OUTPUT_FILE text.
PreflightOutcome read_preflight_output(std::string_view text, std::uint32_t max_items);

// Without a leading "refs/heads/" or "refs/remotes/".
std::string_view short_ref_name(std::string_view ref);

}  // namespace tessarin::engine::automations
