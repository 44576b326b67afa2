#include "engine/git/settings_carry.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs/private_file.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/git/config_carries.hpp"
#include "engine/git/git_runner.hpp"

namespace tessarin::engine::git {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "tessarin_engine::repos";

// Beside the copy, in the engine's own folder (never inside it, where every
// name may be a link into the repository).
std::filesystem::path judged_file(const std::filesystem::path& copy) { return copy.native() + std::string(judged_suffix); }
std::filesystem::path scratch_file(const std::filesystem::path& copy) { return copy.native() + std::string(scratch_suffix); }

// The repository settings of `settings` as `git config --list --show-scope
// -z` prints them, which parse_git_settings reads back as they were.
std::string listed_text(const std::vector<GitSetting>& settings) {
  std::string out;
  for (const auto& s : settings) {
    if (s.scope != "local" && s.scope != "worktree") continue;
    out += s.scope;
    out += '\0';
    out += s.key;
    if (!s.bare) {
      out += '\n';
      out += s.value;
    }
    out += '\0';
  }
  return out;
}

// `changes` (frozen_config_changes) made to `real_config` as one change of
// the file (config_carries.hpp), prepared in `scratch` where no carrier
// runs. `done`, when given, goes once nothing is left to carry from it.
rt::Awaitable<Result<void>> apply_changes(std::filesystem::path real_config, std::filesystem::path scratch,
                                          std::vector<std::vector<std::string>> changes, env::Environment base,
                                          const rt::Clock& clock, std::optional<std::filesystem::path> done) {
  co_return co_await carry_config_changes(std::move(real_config), std::move(scratch), std::move(changes),
                                          std::move(base), clock, std::move(done));
}

// What git changed in the copy at `copy`, against `judged`: only the keys
// its command writes (`writes`); what else differs is dropped, and logged
// by name (a value may hold a credential).
rt::Awaitable<Result<std::vector<std::vector<std::string>>>> copy_changes(std::filesystem::path copy,
                                                                          const std::vector<GitSetting>& judged,
                                                                          const SettingsWrites& writes,
                                                                          env::Environment base,
                                                                          const rt::Clock& clock) {
  auto args = git_args("config", "--file", (copy / "config").string(), "--list", "--show-scope", "-z");
  auto listed = co_await run_git(std::nullopt, std::move(args), query_options(clock, base));
  if (!listed) co_return fail(std::move(listed.error()));
  if (!listed->success()) co_return fail(git_outcome("config", *listed).error());
  auto written = written_settings(judged, parse_git_settings(listed->out), writes);
  if (!written.dropped.empty()) {
    std::string keys;
    for (const auto& key : written.dropped) keys += (keys.empty() ? "" : ", ") + key;
    LOG_WARN(log_target, "settings in a git's copy of the configuration that its command does not write; dropped",
             {"copy", copy.string()}, {"settings", keys});
  }
  co_return frozen_config_changes(judged, written.after);
}

}  // namespace

Result<std::string> keep_judged_settings(const FrozenCommonDir& frozen, const std::vector<GitSetting>& judged,
                                         const SettingsWrites& writes) {
  if (!frozen.common) return std::string();
  if (auto written = fs::write_private_file(judged_file(frozen.dir), listed_text(judged)); !written)
    return fail(std::move(written.error()).context("cannot keep the settings judged for git"));
  return json::write(SettingsCarry{frozen.dir.string(), frozen.common->string(), writes});
}

rt::Awaitable<Result<void>> carry_over_settings(const FrozenCommonDir& frozen, std::vector<GitSetting> judged,
                                                SettingsWrites writes, env::Environment base, const rt::Clock& clock) {
  if (!frozen.common) co_return Result<void>{};
  auto check = [&frozen] { return frozen.config_rewritten(); };
  auto rewritten = co_await rt::run_blocking(std::move(check));
  if (!rewritten || !*rewritten) co_return Result<void>{};
  auto changes = co_await copy_changes(frozen.dir, judged, writes, base, clock);
  if (!changes) co_return fail(std::move(changes.error()).context("cannot read the settings git wrote"));
  if (changes->empty()) co_return Result<void>{};
  co_return co_await apply_changes(*frozen.common / "config", scratch_file(frozen.dir), std::move(*changes),
                                   std::move(base), clock, std::nullopt);
}

rt::Awaitable<void> carry_back_noted(std::string then, env::Environment base, const rt::Clock& clock) {
  auto carry = json::read<SettingsCarry>(std::string_view(then));
  if (!carry) {
    LOG_WARN(log_target, "a git's note names no carry-back that can be read", {"error", carry.error().message()});
    co_return;
  }
  const std::filesystem::path copy(carry->copy);
  const auto judged_at = judged_file(copy);
  enum class Found { gone, ours, other };
  auto judge = [copy, common = std::filesystem::path(carry->common), &base] {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(copy, ec))) return Found::gone;
    return is_frozen_copy_of(copy, common, base) ? Found::ours : Found::other;
  };
  auto found = co_await rt::run_blocking(std::move(judge));
  // Gone: carried and removed by a run killed before its note went.
  if (found && *found == Found::gone) co_return;
  if (!found || *found != Found::ours) {
    // Nothing of it is touched: not the folder, nor the repository it names.
    LOG_WARN(log_target, "a git's note names a copy of its configuration the engine did not make; left as it is",
             {"copy", carry->copy}, {"repository", carry->common});
    co_return;
  }
  auto read = [judged_at] { return fs::read_file_if_exists(judged_at); };
  auto kept = co_await rt::run_blocking(std::move(read));
  // None left: carried already (by a run killed before the note went).
  if (kept && *kept) {
    const auto judged = parse_git_settings(**kept);
    // Named first: GCC 12 destroys a temporary of a co_await twice.
    const auto writes = carry->writes.value_or(SettingsWrites{});
    auto changes = co_await copy_changes(copy, judged, writes, base, clock);
    Result<void> carried;
    if (!changes) carried = fail(std::move(changes.error()).context("cannot read the settings git wrote"));
    else if (!changes->empty())
      carried = co_await apply_changes(std::filesystem::path(carry->common) / "config", scratch_file(copy),
                                       std::move(*changes), std::move(base), clock, judged_at);
    if (!carried)
      LOG_WARN(log_target, "cannot carry the settings a git wrote over to the repository",
               {"repository", carry->common}, {"error", carried.error().message()});
  } else if (!kept) {
    LOG_WARN(log_target, "cannot read the settings judged for a git", {"path", judged_at.string()},
             {"error", kept.error().message()});
  }
  auto remove = [copy, judged_at] {
    std::error_code ec;
    std::filesystem::remove(judged_at, ec);
    remove_frozen_common_dir(FrozenCommonDir{copy, std::nullopt});
  };
  (void)co_await rt::run_blocking(std::move(remove));
}

}  // namespace tessarin::engine::git
