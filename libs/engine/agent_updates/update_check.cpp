/*
 * Learns which version of an agent is installed and whether a newer one is offered, and writes the
 * verdict to the shared update state. `Check::run` takes the kind's lock and a permit, reads the
 * installed version, then asks Homebrew for a Homebrew installation and the kind's own feed
 * otherwise. `check_one_harness` follows a check without error with an automatic update if one is
 * due, and `check_all_harnesses` spreads the kinds over parallel lanes. A returned text is an
 * error; an empty result also covers checks that were skipped. Since a kind can be disabled during
 * an await, `settle` is asked repeatedly.
 */
#include "engine/agent_updates/update_check.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "base/runtime/task.hpp"
#include "base/text/unicode.hpp"
#include "engine/agent_updates/agent_command.hpp"
#include "engine/agent_updates/antigravity_server_update.hpp"
#include "engine/agent_updates/background_loop.hpp"
#include "engine/agent_updates/homebrew_probe.hpp"
#include "engine/agent_updates/install_table.hpp"
#include "engine/agent_updates/latest_probes.hpp"
#include "engine/agent_updates/update_apply.hpp"
#include "engine/agent_updates/version_text.hpp"

namespace tessarin::engine::agent_updates {

namespace {

using api::HarnessUpdatePhase;
using api::HarnessUpdate;

struct Check {
  std::shared_ptr<HarnessUpdates> updates;
  HarnessKind kind;

  // A kind no longer checkable goes dormant; true ends the check.
  rt::Awaitable<bool> settle() {
    // Callers answer true with an empty result, not an error: a kind switched off during its check
    // has not failed. The write also clears a Checking phase that nothing else would end.
    if (co_await updates->is_checkable(kind)) co_return false;
    updates->write_state(kind, [](HarnessUpdate& s) {
      s.phase = HarnessUpdatePhase::Dormant;
      s.progress.reset();
      s.error.reset();
    });
    co_return true;
  }

  // Asks once more whether the kind is checkable, so that an error arriving late does not mark a
  // disabled kind as Failed. The Check error kind keeps `Apply::run` from starting on this state.
  rt::Awaitable<std::optional<std::string>> fail(std::string text) {
    const bool checkable = co_await updates->is_checkable(kind);
    const auto now = updates->config().clock.get().wall_ms();
    updates->write_state(kind, [&](HarnessUpdate& s) {
      if (checkable) {
        s.phase = HarnessUpdatePhase::Failed;
        s.checked_at = now;
        s.error = api::HarnessUpdateError{.message = text, .retryable = true, .kind = api::HarnessUpdateErrorKind::Check};
      } else {
        s.phase = HarnessUpdatePhase::Dormant;
        s.error.reset();
      }
    });
    // Returned even when the kind went dormant, so `check_one_harness` starts no automatic update.
    co_return text;
  }

  ProbeContext probes() const { return updates->probe_context(); }

  // The newest release from the kind's feed.
  rt::Awaitable<std::expected<LatestOutcome, std::string>> latest(const AgentUpdateSpec& spec,
                                                                  const std::filesystem::path& executable,
                                                                  const std::string& installed) {
    // The probes take the context by reference across their awaits, so it is kept in this frame.
    const auto context = probes();
    // Wraps feeds that name a version. The Hermes check is returned as it is, since it gives a
    // verdict of its own.
    auto version = [](TextOutcome got) -> std::expected<LatestOutcome, std::string> {
      if (!got) return std::unexpected(got.error());
      return outcome::Version{std::move(*got)};
    };
    if (std::holds_alternative<latest::ClaudeChannel>(spec.latest_source)) {
      auto channel = co_await read_claude_channel(context, executable);
      // Written before the probe, so the channel shows even if the registry then fails.
      updates->write_state(kind, [&](HarnessUpdate& s) { s.channel = channel; });
      // Without a channel there is no dist-tag to ask for; guessing one could offer a release from
      // the wrong channel. A channel of "stable" becomes the npm dist-tag of that name.
      if (!channel) co_return outcome::Unknown{};
      co_return version(co_await probe_npm_latest(context, "@anthropic-ai/claude-code", *channel));
    }
    if (const auto* npm = std::get_if<latest::NpmPackage>(&spec.latest_source))
      co_return version(co_await probe_npm_latest(context, npm->package, "latest"));
    if (std::holds_alternative<latest::OpenCodeNpm>(spec.latest_source))
      co_return version(co_await probe_npm_latest(context, opencode_npm_package(installed), "latest"));
    if (const auto* github = std::get_if<latest::GitHubRelease>(&spec.latest_source))
      co_return version(co_await probe_github_latest(context, github->repository, github->tag_prefix));
    if (const auto* command = std::get_if<latest::CheckCommand>(&spec.latest_source))
      co_return version(co_await grok_latest_version(context, executable, command->args));
    if (std::holds_alternative<latest::HermesCheck>(spec.latest_source))
      co_return co_await hermes_update_verdict(context, executable);
    if (std::holds_alternative<latest::AcpRegistry>(spec.latest_source)) co_return version(co_await antigravity_latest());
    // A source without a branch above ends as ManualActionRequired, not as an error.
    co_return outcome::Unknown{};
  }

  // The registry's Antigravity release, kept for the apply.
  rt::Awaitable<TextOutcome> antigravity_latest() {
    const auto context = probes();
    auto probing = probe_antigravity_release(context);
    auto release = co_await std::move(probing);
    if (!release) co_return std::unexpected(release.error());
    // Stored on success only, so a failed probe leaves an earlier release in place. The apply
    // compares its version with the state's `latest_version` before installing.
    updates->store_antigravity_release(*release);
    co_return release->version;
  }

  // Only the server version the engine's installer pins is one it applies.
  bool antigravity_applicable() const {
    if (kind != HarnessKind::Antigravity) return true;
    const auto release = updates->antigravity_release();
    // If the registry offers a version other than the pinned one, the user sees the release but
    // cannot apply it from here. No stored release also gives false.
    return release && release->version == antigravity_pinned_version;
  }

  // The release the kind's own feed offers beside Homebrew's, if any.
  rt::Awaitable<std::optional<std::string>> upstream_version(const std::string& installed) {
    const auto context = probes();
    // Starts as an error, and a failed probe is treated like no upstream release: this is extra
    // knowledge, and its absence must not fail a Homebrew check.
    TextOutcome got = std::unexpected(std::string());
    switch (kind) {
      case HarnessKind::Codex: got = co_await probe_github_latest(context, "openai/codex", "rust-v"); break;
      case HarnessKind::Pi: got = co_await probe_npm_latest(context, "@earendil-works/pi-coding-agent", "latest"); break;
      case HarnessKind::Opencode:
        got = co_await probe_npm_latest(context, opencode_npm_package(installed), "latest");
        break;
      case HarnessKind::Antigravity: got = co_await antigravity_latest(); break;
      default: co_return std::nullopt;
    }
    // A release that is not newer than the installed one is of no use to the caller and is dropped
    // here.
    if (!got || !version_is_newer(*got, installed)) co_return std::nullopt;
    co_return *got;
  }

  // An installation from a Homebrew formula or cask: Homebrew's version,
  // unless the upstream feed is ahead of it (then a manual `brew upgrade`).
  rt::Awaitable<std::optional<std::string>> homebrew_check(const HomebrewInstall& brew,
                                                           const std::filesystem::path& executable,
                                                           const std::string& installed,
                                                           api::HarnessUpdateSource source) {
    auto offered = co_await probe_homebrew_latest(probes(), brew);
    if (!offered) {
      // `fail` writes only the phase, time and error, so what is already known about the
      // installation is recorded first.
      updates->write_state(kind, [&](HarnessUpdate& s) {
        s.installed_version = installed;
        s.source = source;
      });
      co_return co_await fail(offered.error());
    }
    const auto upstream = co_await upstream_version(installed);
    std::string latest_version = *offered;
    std::optional<std::string> manual;
    // Upstream counts only when Homebrew itself has nothing new. Installed 1.0, Homebrew 1.0 and
    // upstream 1.2 show 1.2 with a manual command; with Homebrew at 1.1 the offer is 1.1, and
    // upstream is ignored. That command also stops `automatic_update_due` and selects the "not
    // available yet" text when an apply is verified.
    if (!version_is_newer(*offered, installed) && upstream && version_is_newer(*upstream, *offered)) {
      latest_version = *upstream;
      manual = (brew.cask ? "brew upgrade --cask " : "brew upgrade --formula ") + brew.name;
    }
    if (co_await settle()) co_return std::nullopt;
    // A dismissal hides exactly one version: after 1.2 is dismissed, 1.3 is offered again.
    const bool available =
        version_is_newer(latest_version, installed) && updates->dismissed_version(kind) != latest_version;
    // With nothing on offer, a leftover command would ask for an upgrade that is not there.
    if (!available) manual.reset();
    const auto channel = kind == HarnessKind::ClaudeCode ? claude_homebrew_channel(executable) : std::nullopt;
    // No await follows before the state is written, so the phase rests on the latest answer.
    const bool checkable = co_await updates->is_checkable(kind);
    // `can_apply` is true without asking, because `plan_harness_update` gives a detected Homebrew
    // installation a Homebrew plan for any kind.
    record_found({.installed = installed,
                  .latest = latest_version,
                  .channel = channel,
                  .manual = manual,
                  .source = source,
                  .can_apply = true,
                  .available = available,
                  .checkable = checkable});
    co_return std::nullopt;
  }

  // What a check learned, when it learned a verdict.
  struct Found {
    std::string installed;
    std::optional<std::string> latest;
    std::optional<std::string> channel;  // none: left as it is
    std::optional<std::string> manual;
    api::HarnessUpdateSource source = api::HarnessUpdateSource::Unknown;
    bool can_apply = false;
    bool available = false;
    bool checkable = true;
  };
  void record_found(const Found& found) {
    const auto now = updates->config().clock.get().wall_ms();
    updates->write_state(kind, [&](HarnessUpdate& s) {
      // The latest version and the manual command are overwritten even with none, so values from
      // an earlier check do not linger; only the channel is kept.
      s.installed_version = found.installed;
      s.latest_version = found.latest;
      if (found.channel) s.channel = found.channel;
      s.source = found.source;
      s.can_apply = found.can_apply;
      s.manual_command = found.manual;
      // Dormant wins over an update found: a kind that is no longer checkable offers nothing.
      s.phase = !found.checkable   ? HarnessUpdatePhase::Dormant
                : found.available ? HarnessUpdatePhase::Available
                                  : HarnessUpdatePhase::Current;
      s.checked_at = now;
      s.error.reset();
    });
  }

  rt::Awaitable<std::optional<std::string>> run() {
    // An apply keeps the kind's lock for its whole run, so without this test a check would queue
    // behind it and then probe what was just verified.
    if (updates->is_running(kind)) co_return std::nullopt;
    auto lock = updates->kind_lock(kind);
    auto held = co_await lock->lock();
    // Asked again because things may have changed while waiting for the lock.
    if (updates->is_running(kind)) co_return std::nullopt;
    if (co_await settle()) co_return std::nullopt;
    // Taken after the kind's lock, so a check waiting behind its own kind does not use up a permit
    // that another kind could have. It is held until `run` returns.
    auto permit = co_await updates->check_permits().acquire();
    if (co_await settle()) co_return std::nullopt;
    // From here on each return must have written another phase, or the kind would keep showing
    // Checking.
    updates->write_state(kind, [](HarnessUpdate& s) {
      s.phase = HarnessUpdatePhase::Checking;
      s.progress.reset();
      s.error.reset();
    });

    auto executable = co_await resolve_agent_executable(updates->registry(), kind);
    if (!executable) {
      // A program that cannot be found is no error once its kind has been disabled.
      if (co_await settle()) co_return std::nullopt;
      co_return co_await fail(executable.error());
    }
    const auto spec = update_spec_for(kind);
    std::expected<std::string, std::string> installed_read;
    {
      // The guard keeps an update from replacing the program while it reports its version. The
      // block ends it right after, so the network probes below do not hold up anything waiting for
      // the kind.
      auto ready = updates->registry().get_when_ready(kind);
      auto guard = co_await std::move(ready);
      installed_read = co_await read_installed_version(*updates, kind, *executable);
    }
    if (!installed_read) {
      if (co_await settle()) co_return std::nullopt;
      co_return co_await fail(installed_read.error());
    }
    const auto installed = *installed_read;
    // Without a fingerprint the one stored earlier stays.
    if (auto fingerprint = fingerprint_of(*executable)) updates->store_fingerprint(kind, std::move(*fingerprint));
    const auto source = classify_install_source(*executable);
    // The plan is made only to see whether there is one, by the same function the apply uses.
    const bool plan_available = !std::holds_alternative<plan::Manual>(
        plan_harness_update(kind, *executable, updates->config().env, updates->config().antigravity));
    const bool engine_server = kind == HarnessKind::Antigravity &&
                               is_engine_antigravity_server(*executable, updates->config().env, updates->config().antigravity);
    if (co_await settle()) co_return std::nullopt;

    // The kind's own feed does not decide here: it may be ahead of what Homebrew can install.
    if (auto brew = detect_homebrew_install(*executable))
      co_return co_await homebrew_check(*brew, *executable, installed, source);
    auto newest = co_await latest(spec, *executable, installed);
    if (co_await settle()) co_return std::nullopt;
    if (!newest) {
      // The feed failed, but the version and source read from the program still hold, so they are
      // kept beside the error.
      updates->write_state(kind, [&](HarnessUpdate& s) {
        s.installed_version = installed;
        s.source = source;
      });
      co_return co_await fail(newest.error());
    }
    const bool checkable = co_await updates->is_checkable(kind);
    const auto now = updates->config().clock.get().wall_ms();
    const auto dismissed = updates->dismissed_version(kind);
    // No verdict: the user is shown a command to run. `can_apply` may still be true, and
    // `Apply::run` accepts this phase.
    if (std::holds_alternative<outcome::Unknown>(*newest)) {
      auto manual = manual_update_command(kind, *executable, plan_available, engine_server);
      if (!manual) manual = spec.display_command;
      updates->write_state(kind, [&](HarnessUpdate& s) {
        s.installed_version = installed;
        // With no target recorded, an apply skips its comparisons and accepts whatever version the
        // program reports afterwards.
        s.latest_version.reset();
        s.channel.reset();
        s.source = source;
        s.can_apply = plan_available;
        s.manual_command = manual;
        s.phase = checkable ? HarnessUpdatePhase::ManualActionRequired : HarnessUpdatePhase::Dormant;
        s.checked_at = now;
        s.error.reset();
      });
      co_return std::nullopt;
    }
    std::optional<std::string> latest_version;
    bool available = false;
    if (const auto* found = std::get_if<outcome::Version>(&*newest)) {
      latest_version = found->version;
      // With 1.0 installed and 1.1 found, the update is available unless 1.1 is the dismissed
      // version.
      available = version_is_newer(found->version, installed) && dismissed != found->version;
    } else {
      // A verdict without a version: there is nothing to hold against the dismissed one, so a
      // dismissal does not hide it. UpToDate gives false.
      available = std::holds_alternative<outcome::UpdateAvailable>(*newest);
    }
    // The Antigravity pin limits only outcomes that name a version; for other kinds the plan alone
    // decides.
    const bool can_apply =
        plan_available && (!std::holds_alternative<outcome::Version>(*newest) || antigravity_applicable());
    record_found({.installed = installed,
                  .latest = latest_version,
                  .channel = std::nullopt,
                  .manual = manual_update_command(kind, *executable, can_apply, engine_server),
                  .source = source,
                  .can_apply = can_apply,
                  .available = available,
                  .checkable = checkable});
    co_return std::nullopt;
  }
};

}  // namespace

rt::Awaitable<std::optional<std::string>> check_harness_updates(std::shared_ptr<HarnessUpdates> updates,
                                                                HarnessKind kind) {
  Check check{std::move(updates), kind};
  co_return co_await check.run();
}

rt::Awaitable<std::optional<std::string>> check_one_harness(std::shared_ptr<HarnessUpdates> updates, HarnessKind kind) {
  auto checked = co_await check_harness_updates(updates, kind);
  // An empty result may also mean the check was skipped, so the state itself is tested before an
  // update is started.
  if (!checked) start_automatic_update_if_due(updates, kind);
  co_return checked;
}

rt::Awaitable<UpdateStates> check_all_harnesses(std::shared_ptr<HarnessUpdates> updates) {
  auto enabled = co_await updates->registry().enabled_kinds();
  std::vector<HarnessKind> to_check;
  for (auto kind : updates->kinds()) {
    const bool on = std::find(enabled.begin(), enabled.end(), kind) != enabled.end();
    if (on && updates->policy_of(kind) != api::HarnessUpdatePolicy::Off) {
      to_check.push_back(kind);
      continue;
    }
    // A running apply owns the phase; Dormant written here would cover its progress.
    if (updates->is_running(kind)) continue;
    updates->write_state(kind, [](HarnessUpdate& s) {
      s.phase = HarnessUpdatePhase::Dormant;
      s.progress.reset();
      s.error.reset();
    });
  }
  // Two at a time: each lane takes the next kind when its check ends.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto lane = [updates, to_check, next]() -> rt::Awaitable<Result<void>> {
    // The error text is dropped because it is already in the state, and one kind's failure must
    // not keep the lane from the next.
    for (auto i = next->fetch_add(1); i < to_check.size(); i = next->fetch_add(1))
      (void)co_await check_one_harness(updates, to_check[i]);
    co_return Result<void>{};
  };
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::JoinHandle<Result<void>>> lanes;
  // One lane per permit; more would only wait in `acquire`.
  for (std::size_t i = 0; i < check_permit_count; ++i) lanes.push_back(rt::spawn(ex, lane));
  // The lanes are joined before the snapshot, so it holds the results of this round.
  for (auto& l : lanes) (void)co_await l.join();
  co_return updates->snapshot();
}

// Enablement is passed in because finding it out needs an await, which this plain function cannot
// do.
bool automatic_update_due(const HarnessUpdates& updates, HarnessKind kind, bool enabled) {
  if (updates.token().is_cancelled() || !enabled) return false;
  const auto state = updates.state_of(kind);
  if (state.policy != api::HarnessUpdatePolicy::AutoWhenIdle || state.phase != HarnessUpdatePhase::Available ||
      !state.can_apply)
    return false;
  // A "brew upgrade" command can mean that Homebrew does not have the release yet, so running it
  // unasked would not bring the version shown. Other commands do not stand in the way.
  if (!state.manual_command) return true;
  // The text may be wrapped in backticks for display: "`brew upgrade --cask x`" loses its leading
  // one, matches the prefix and is not due.
  auto command = text::trim(*state.manual_command);
  while (command.starts_with('`')) command.remove_prefix(1);
  return !command.starts_with("brew upgrade ");
}

void start_automatic_update_if_due(std::shared_ptr<HarnessUpdates> updates, HarnessKind kind) {
  // Enablement is asked again by the task, under the kind's lock.
  if (!automatic_update_due(*updates, kind, true)) return;
  // The closure shares ownership of `updates`, so the task does not depend on the caller staying
  // around.
  updates->spawn_background([updates, kind]() { return automatic_update_task(updates, kind); });
}

}  // namespace tessarin::engine::agent_updates
