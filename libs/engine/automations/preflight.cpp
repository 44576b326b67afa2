#include "engine/automations/preflight.hpp"

#include <fmt/format.h>

#include "base/fs/private_folder.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/automations/automation_store.hpp"
#include "engine/automations/pr_events.hpp"
#include "engine/automations/pr_fetch.hpp"
#include "engine/automations/pr_filters.hpp"
#include "engine/automations/proc_runner.hpp"
#include "engine/automations/run_git.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

constexpr std::uintmax_t state_limit = 65'536;
constexpr std::size_t runs_written = 50;

PreflightOutcome failed(std::string message) { return preflight::Failed{std::move(message)}; }

std::uint32_t clamp_items(std::uint32_t max_items) { return std::clamp<std::uint32_t>(max_items, 1, 50); }

std::optional<std::string> item_id(const json::Value* id) {
  if (!id) return std::nullopt;
  if (id->is_string()) {
    std::string trimmed(text::trim(id->as_string()));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  if (id->is_number()) return json::write(*id);
  return std::nullopt;
}

struct ScriptFiles {
  std::filesystem::path event;
  std::filesystem::path last_runs;
  std::filesystem::path state;
  std::filesystem::path output;
};

// Steps before the script: the folder, the event, the last runs, the state
// file and no stale output.
Result<void> prepare(const ScriptFiles& files, const json::Value& event, const std::vector<AutomationRun>& runs) {
  std::error_code ec;
  if (auto made = fs::create_private_folders(files.event.parent_path()); !made)
    return fail(files.event.parent_path().string() + ": " + made.error().code().message());
  if (auto w = write_store_file(files.event, json::write(event, json::Format::Pretty)); !w) return w;
  json::Array listed;
  for (std::size_t i = 0; i < runs.size() && i < runs_written; ++i) listed.push_back(json::to_value(runs[i]));
  if (auto w = write_store_file(files.last_runs, json::write(json::Value(std::move(listed)), json::Format::Pretty));
      !w)
    return w;
  if (!std::filesystem::exists(files.state, ec))
    if (auto w = write_store_file(files.state, "{}"); !w) return w;
  std::filesystem::remove(files.output, ec);
  if (ec) return fail(files.output.string() + ": " + ec.message());
  return {};
}

// After the script: the state's size, then the output.
PreflightOutcome read_result(const ScriptFiles& files, std::uint32_t max_items) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(files.state, ec);
  if (!ec && size > state_limit) {
    (void)write_store_file(files.state, "{}");
    return failed("STATE_FILE grew past 64 KiB and was reset");
  }
  auto text = fs::read_file(files.output);
  if (!text) return failed("the script wrote nothing to OUTPUT_FILE");
  return read_preflight_output(*text, max_items);
}

rt::Awaitable<PreflightOutcome> run_script(PreflightInputs inputs, const api::Script& script) {
  if (!inputs.automation_folder) co_return failed("invalid automation id");
  const std::filesystem::path& folder = *inputs.automation_folder;
  const ScriptFiles files{folder / "preflight" / "event.json", folder / "preflight" / "last-runs.json",
                          folder / "preflight-state.json", folder / "preflight" / "output.json"};
  auto write = [&] { return prepare(files, inputs.event, inputs.recent_runs); };
  auto prepared = co_await rt::run_blocking(std::move(write));
  if (!prepared) co_return failed(prepared.error().message());

  ProcRequest request{.program = "sh",
                      .args = {"-c", script.command},
                      .folder = inputs.project_folder,
                      .env = {{"EVENT_FILE", files.event.string()},
                              {"STATE_FILE", files.state.string()},
                              {"LAST_RUNS_FILE", files.last_runs.string()},
                              {"OUTPUT_FILE", files.output.string()}},
                      .label = "preflight",
                      .limit = std::chrono::seconds{std::clamp<std::uint32_t>(script.timeout_secs, 1, 600)},
                      .clock = inputs.clock,
                      .base_env = inputs.env};
  auto ran = co_await proc_output(std::move(request));
  if (!ran) co_return failed(ran.error().message());
  const std::uint32_t max_items = script.max_items;
  auto read = [&] { return read_result(files, max_items); };
  auto outcome = co_await rt::run_blocking(std::move(read));
  if (!outcome) co_return failed(outcome.error().message());
  co_return std::move(*outcome);
}

rt::Awaitable<PreflightOutcome> check_commits(PreflightInputs inputs, const api::NoNewCommits& check) {
  const std::string ref = check.branch.value_or(inputs.default_ref.value_or("HEAD"));
  auto sha = co_await resolve_commit(inputs.project_folder, ref, std::chrono::seconds{20}, inputs.clock, inputs.env);
  if (!sha) co_return failed(fmt::format("can't read {}: {}", ref, sha.error().message()));
  const auto seen = inputs.seen_shas.find(ref);
  if (seen != inputs.seen_shas.end() && seen->second == *sha)
    co_return preflight::Skip{fmt::format("no new commits on {} since the last run", short_ref_name(ref))};
  co_return preflight::Run{std::pair{ref, *sha}};
}

// Runs while at least one open pull request of the project's repository
// matches every filter; "@me" in a filter is the login gh acts as.
rt::Awaitable<PreflightOutcome> check_open_pulls(PreflightInputs inputs, api::NoOpenPrsMatching check) {
  if (!inputs.github_repo) co_return failed("the project has no GitHub repository");
  Result<PullRequestMap> pulls = co_await fetch_pull_requests(*inputs.github_repo, inputs.clock, inputs.env);
  if (!pulls) co_return failed(pulls.error().message());
  const std::optional<std::string> login = co_await viewer_login(inputs.clock, inputs.env);
  for (const auto& [number, pull] : *pulls) {
    if (!pull.open) continue;
    if (pr_matches_filters(check.filters, pull_request_info(pull, {}), login)) co_return preflight::Run{};
  }
  co_return preflight::Skip{"no open pull requests match"};
}

}  // namespace

std::string_view short_ref_name(std::string_view ref) {
  for (std::string_view prefix : {std::string_view("refs/heads/"), std::string_view("refs/remotes/")})
    if (ref.starts_with(prefix)) return ref.substr(prefix.size());
  return ref;
}

PreflightOutcome read_preflight_output(std::string_view text, std::uint32_t max_items) {
  auto parsed = json::parse(text);
  if (!parsed) return failed("OUTPUT_FILE is not JSON: " + parsed.error().message());
  if (const json::Value* items = parsed->find("items")) {
    if (!items->is_array()) return failed("items must be a list");
    std::vector<PreflightItem> out;
    for (const json::Value& entry : items->as_array()) {
      if (out.size() == clamp_items(max_items)) break;
      std::optional<std::string> id = entry.is_object() ? item_id(entry.find("id")) : std::nullopt;
      if (!id) return failed("every item needs an id");
      PreflightItem item{.id = std::move(*id)};
      if (const json::Value* version = entry.find("version"); version && !version->is_null())
        item.version = version->is_string() ? std::string(version->as_string()) : json::write(*version);
      if (const json::Value* vars = entry.find("vars"); vars && vars->is_object()) item.vars = vars->as_object();
      out.push_back(std::move(item));
    }
    if (out.empty()) return preflight::Skip{"the script found no items"};
    return preflight::Items{std::move(out)};
  }
  const json::Value* run = parsed->find("run");
  if (!run || !run->is_bool()) return failed("OUTPUT_FILE needs run or items");
  if (run->as_bool()) return preflight::Run{};
  const json::Value* reason = parsed->find("reason");
  return preflight::Skip{reason && reason->is_string() ? std::string(reason->as_string())
                                                       : std::string("the script said not to run")};
}

rt::Awaitable<PreflightOutcome> run_preflight(PreflightInputs inputs) {
  const api::Preflight check = inputs.check;
  if (const auto* commits = std::get_if<api::NoNewCommits>(&check)) {
    PreflightOutcome outcome = co_await check_commits(std::move(inputs), *commits);
    co_return outcome;
  }
  if (const auto* script = std::get_if<api::Script>(&check)) {
    PreflightOutcome outcome = co_await run_script(std::move(inputs), *script);
    co_return outcome;
  }
  const auto& prs = std::get<api::NoOpenPrsMatching>(check);
  PreflightOutcome outcome = co_await check_open_pulls(std::move(inputs), prs);
  co_return outcome;
}

}  // namespace tessarin::engine::automations
