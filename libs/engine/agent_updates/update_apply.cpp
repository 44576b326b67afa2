/*
 * Takes one agent update from the state a check left behind to a version read back from the
 * program. `apply_harness_update` waits for the kind's update lock and hands over to
 * `perform_harness_update`, which runs one `Apply`. `Apply::run` first tests its preconditions
 * without touching the state, then registers the running entry and, under an `UpdateGuard`, waits
 * out the sessions, locks the install location, performs the plan and verifies the result.
 * Progress and outcome go through `write_state`. Returns made under the guard lift the hold,
 * settle the phase and only then disarm it.
 */
#include "engine/agent_updates/update_apply.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/runtime/blocking.hpp"
#include "base/runtime/cancellation.hpp"
#include "engine/agent_updates/antigravity_server_update.hpp"
#include "harness/acp/pinned_server.hpp"
#include "engine/agent_updates/agent_command.hpp"
#include "engine/agent_updates/codex_release.hpp"
#include "engine/agent_updates/latest_probes.hpp"
#include "engine/agent_updates/version_text.hpp"

namespace tessarin::engine::agent_updates {

namespace {

using api::HarnessUpdatePhase;
using api::HarnessUpdatePolicy;
using api::HarnessUpdate;
using Outcome = std::expected<std::string, std::string>;

// Also the answer when the kind was disabled or an automatic apply lost its policy, so the text
// alone does not show that a token was cancelled.
constexpr std::string_view cancelled_text = "update cancelled";
constexpr std::string_view manual_text = "this provider requires a manual update";

bool one_of(HarnessUpdatePhase phase, std::initializer_list<HarnessUpdatePhase> phases) {
  return std::find(phases.begin(), phases.end(), phase) != phases.end();
}

// Holds the kind while the apply runs; dropped while armed, it removes the
// hold and the running entry and puts the state back.
class UpdateGuard {
public:
  // Build it only after `register_running` succeeded: the destructor unregisters the kind's entry,
  // and without that claim it would remove another apply's.
  UpdateGuard(std::shared_ptr<HarnessUpdates> updates, HarnessKind kind) : updates_(std::move(updates)), kind_(kind) {
    updates_->registry().set_held(kind_, true);
  }
  UpdateGuard(const UpdateGuard&) = delete;
  UpdateGuard& operator=(const UpdateGuard&) = delete;
  // Does its work when the coroutine is dropped at an await or an exception leaves `run`. A
  // destructor cannot await, so unlike `restore` it does not ask whether the kind is still
  // enabled.
  ~UpdateGuard() {
    if (!armed_) return;
    // Read before `release()`, which unregisters the entry that carries `phase_before`.
    const auto entry = updates_->running_entry(kind_);
    release();
    updates_->write_state(kind_, [&](HarnessUpdate& s) {
      // From "installing" on, the program may be half replaced, so the earlier phase would be a
      // false claim. An Install error is one that `run` accepts as a starting point, so the update
      // can be tried again.
      if (one_of(s.phase, {HarnessUpdatePhase::Installing, HarnessUpdatePhase::Verifying})) {
        s.phase = HarnessUpdatePhase::Failed;
        s.error = api::HarnessUpdateError{.message = "update ended before verification; inspect the CLI installation",
                                          .retryable = true,
                                          .kind = api::HarnessUpdateErrorKind::Install};
      } else {
        // Nothing was installed yet. An apply dropped in WaitingForIdle that began as Available
        // reads Available again; with the policy Off it reads Dormant, and without an entry
        // ManualActionRequired.
        s.phase = s.policy == HarnessUpdatePolicy::Off
                      ? HarnessUpdatePhase::Dormant
                      : (entry ? entry->phase_before : HarnessUpdatePhase::ManualActionRequired);
      }
    });
  }

  // The running entry and the registry's hold go (waiting sessions wake).
  void release() {
    // A normal exit calls this itself, and a still armed destructor calls it again if something
    // throws before `disarm`; the second call must do nothing.
    if (released_) return;
    released_ = true;
    // The entry goes first, so the kind is not opened to sessions while it is still listed as
    // running.
    updates_->unregister_running(kind_);
    updates_->registry().set_held(kind_, false);
  }
  // The last step of an exit: once disarmed, the destructor neither lifts the hold nor repairs the
  // phase, so both must be done by then.
  void disarm() { armed_ = false; }

private:
  std::shared_ptr<HarnessUpdates> updates_;
  HarnessKind kind_;
  bool armed_ = true;
  bool released_ = false;
};

// Lives in the frame of `perform_harness_update`, which awaits `run`; that keeps `this` valid for
// the member coroutines and for the callback given to the Codex install.
struct Apply {
  std::shared_ptr<HarnessUpdates> updates;
  HarnessKind kind;
  bool automatic = false;
  // Empty until `run` replaces it with a child of the service's token; copies then go to the
  // running entry and the Codex install.
  rt::CancellationToken cancel;

  std::int64_t now() const { return updates->config().clock.get().wall_ms(); }

  // Asked again after long waits, since the kind can be disabled meanwhile. The token comes first
  // because it needs no await.
  rt::Awaitable<bool> still_wanted() {
    if (cancel.is_cancelled()) co_return false;
    auto enabled = co_await updates->registry().enabled_kinds();
    co_return std::find(enabled.begin(), enabled.end(), kind) != enabled.end();
  }

  // Back to the phase before the apply.
  rt::Awaitable<Outcome> restore(UpdateGuard& guard) {
    // Both the entry and the enabled kinds are fetched before `release()`: the entry is gone
    // afterwards, and a drop during this await still finds the guard armed.
    const auto entry = updates->running_entry(kind);
    auto enabled = co_await updates->registry().enabled_kinds();
    const bool on = std::find(enabled.begin(), enabled.end(), kind) != enabled.end();
    guard.release();
    updates->write_state(kind, [&](HarnessUpdate& s) {
      s.progress.reset();
      s.error.reset();
      // A kind disabled while the apply waited goes Dormant, even if it was Available before.
      s.phase = !on || s.policy == HarnessUpdatePolicy::Off
                    ? HarnessUpdatePhase::Dormant
                    : (entry ? entry->phase_before : HarnessUpdatePhase::ManualActionRequired);
    });
    guard.disarm();
    co_return std::unexpected(std::string(cancelled_text));
  }

  // Only an Install error lets `run` start again from Failed; a failure recorded by a check needs
  // a new check first.
  void record_failure(const std::string& text) {
    updates->write_state(kind, [&](HarnessUpdate& s) {
      s.phase = HarnessUpdatePhase::Failed;
      s.checked_at = now();
      s.error = api::HarnessUpdateError{.message = text, .retryable = true, .kind = api::HarnessUpdateErrorKind::Install};
    });
  }

  // "installing", unless the apply is no longer wanted.
  rt::Awaitable<std::optional<std::string>> begin_install() {
    // An empty result means go ahead, a text means refused. This call comes before `still_wanted`
    // so that a cancellation it makes is seen by the token test there.
    updates->cancel_if_no_longer_automatic(kind);
    if (!co_await still_wanted()) co_return std::string(cancelled_text);
    updates->write_state(kind, [](HarnessUpdate& s) {
      s.phase = HarnessUpdatePhase::Installing;
      s.progress.reset();
    });
    co_return std::nullopt;
  }

  // Carries out the plan without judging the result: success is an empty string, which `run`
  // ignores, asking the program for its version instead. Each installing branch passes through
  // `begin_install`, the last point where the apply can be refused before the installation is
  // touched.
  rt::Awaitable<Outcome> perform(const UpdatePlan& chosen) {
    if (const auto* run = std::get_if<plan::RunCommand>(&chosen)) {
      if (auto refused = co_await begin_install()) co_return std::unexpected(*refused);
      AgentCommand command{.timeout = install_limit, .program = run->executable, .args = run->args, .env = {}};
      auto ran = co_await run_agent_command(std::move(command), updates->config().env, updates->config().clock.get());
      if (!ran) co_return std::unexpected(ran.error());
      co_return std::string();
    }
    if (const auto* brew = std::get_if<plan::Homebrew>(&chosen)) {
      // The error-code overload turns a missing or unreadable path into false instead of an
      // exception. Tested before `begin_install`, so the phase does not reach "installing" without
      // a `brew` to run.
      std::error_code ec;
      if (!std::filesystem::is_regular_file(brew->install.brew, ec))
        co_return std::unexpected(fmt::format("Homebrew was not found at {}", brew->install.brew.string()));
      if (auto refused = co_await begin_install()) co_return std::unexpected(*refused);
      AgentCommand command{.timeout = install_limit, .program = brew->install.brew, .args = {}, .env = {}};
      // A cask named "x" gives `brew upgrade --cask x`. The name matters: without one, Homebrew
      // upgrades everything it has installed.
      command.args = {"upgrade", brew->install.cask ? "--cask" : "--formula", brew->install.name};
      for (const char* name : {"NONINTERACTIVE", "HOMEBREW_NO_ANALYTICS", "HOMEBREW_NO_ENV_HINTS", "HOMEBREW_NO_EMOJI"})
        command.env.emplace_back(name, "1");
      auto ran = co_await run_agent_command(std::move(command), updates->config().env, updates->config().clock.get());
      if (!ran) co_return std::unexpected(ran.error());
      co_return std::string();
    }
    if (const auto* codex = std::get_if<plan::CodexStandalone>(&chosen)) {
      // The release's own install steps into "installing" once it is verified.
      CodexReleaseInstall install{.updates = updates,
                                  .kind = kind,
                                  .installation = codex->installation,
                                  .version = updates->state_of(kind).latest_version,
                                  .cancel = cancel,
                                  .begin_install = [this] { return begin_install(); }};
      // The request and the task are named before the await: GCC 12 destroys a braced temporary
      // inside a co_await expression twice, as model_list.cpp notes.
      auto installing = install_codex_release(std::move(install));
      // The optional holds the error text; empty is success.
      if (auto failed = co_await std::move(installing)) co_return std::unexpected(*failed);
      co_return std::string();
    }
    if (std::holds_alternative<plan::AntigravityServer>(chosen)) {
      // The release a check stored must still be the one the state shows. With 1.3 stored and 1.2
      // in the state, the user would get something other than what was offered, so the apply
      // refuses; a missing release or an empty `latest_version` refuses as well.
      const auto release = updates->antigravity_release();
      if (!release || release->version != updates->state_of(kind).latest_version)
        co_return std::unexpected(std::string("the Antigravity release changed; check for updates again"));
      if (auto refused = co_await begin_install()) co_return std::unexpected(*refused);
      const auto& http = updates->config().http;
      if (!http) co_return std::unexpected(std::string("no HTTP client for the Antigravity server download"));
      auto installing = harness::acp::install_pinned_server(release->version, *http, updates->config().env,
                                                            updates->config().antigravity);
      auto installed = co_await std::move(installing);
      if (!installed) co_return std::unexpected(installed.error().text());
      co_return std::string();
    }
    // `run` turns Manual plans away earlier. A new alternative of `UpdatePlan` needs a branch
    // above, since `std::get` throws for anything but Manual here.
    co_return std::unexpected(std::get<plan::Manual>(chosen).message);
  }

  rt::Awaitable<Outcome> run() {
    // The apply has no token of its own yet, so the service's is asked.
    if (updates->token().is_cancelled()) co_return std::unexpected(std::string(cancelled_text));
    // A copy from before the first write. The target version, the manual command and the phase to
    // return to are taken from it, whatever the state says later.
    const auto before = updates->state_of(kind);
    bool known = false;
    // The snapshot lists the kinds the service keeps; one that is not in it is refused by name of
    // the error rather than by its phase.
    for (const auto& s : updates->snapshot()) known = known || s.harness == kind;
    if (!known) co_return std::unexpected(std::string("unknown harness"));
    // ManualActionRequired counts because a check without a verdict can still leave `can_apply`
    // set. Failed counts only after an install attempt: a failed check says nothing about an
    // update to install.
    const bool applicable =
        before.phase == HarnessUpdatePhase::Available || before.phase == HarnessUpdatePhase::ManualActionRequired ||
        (before.phase == HarnessUpdatePhase::Failed && before.error &&
         before.error->kind == api::HarnessUpdateErrorKind::Install);
    if (!applicable) co_return std::unexpected(std::string("no applicable harness update"));
    if (!before.can_apply) co_return std::unexpected(std::string(manual_text));
    auto executable = co_await resolve_agent_executable(updates->registry(), kind);
    if (!executable) co_return std::unexpected(executable.error());
    // Planned anew from the program as it is now, as the installation may have changed since the
    // check set `can_apply`. No refusal so far has written to the state.
    const auto chosen = plan_harness_update(kind, *executable, updates->config().env, updates->config().antigravity);
    if (const auto* manual = std::get_if<plan::Manual>(&chosen)) co_return std::unexpected(manual->message);

    cancel = updates->token().child();
    // An automatic apply is scheduled ahead of its run, so the policy may have changed in between;
    // one asked for by the user does not depend on it.
    if (automatic && updates->policy_of(kind) != HarnessUpdatePolicy::AutoWhenIdle)
      co_return std::unexpected(std::string(cancelled_text));
    RunningUpdate entry{.cancel = cancel, .phase_before = before.phase, .automatic = automatic};
    // The claim on the kind: it fails while another entry is registered, and that entry then stays
    // untouched.
    if (!updates->register_running(kind, std::move(entry)))
      co_return std::unexpected(std::string("an update is already in progress"));

    // No await may come between the registration and this guard; a coroutine dropped there would
    // leave the entry behind for good.
    UpdateGuard guard(updates, kind);
    updates->write_state(kind, [](HarnessUpdate& s) {
      s.phase = HarnessUpdatePhase::WaitingForIdle;
      s.progress.reset();
      s.error.reset();
    });
    // The kind's sessions: new ones wait on the hold, running ones end first.
    auto sessions_lock = updates->registry().update_lock(kind);
    // The captures of a coroutine lambda live in the closure, not in the coroutine's frame, so
    // `wait_sessions` must stay a named local until the await has ended. The same goes for `take`
    // below.
    auto wait_sessions = [sessions_lock]() -> rt::Awaitable<rt::WriteGuard> { co_return co_await sessions_lock->write(); };
    auto waiting = wait_sessions();
    // The hold is already set, so new sessions do not join those being waited for. An empty result
    // means the token was cancelled first.
    auto exclusive = co_await rt::with_cancel(cancel, std::move(waiting));
    if (!exclusive) co_return co_await restore(guard);
    // The wait can last as long as a session, so the wish for the update is tested afresh.
    if (!co_await still_wanted()) co_return co_await restore(guard);
    updates->write_state(kind, [](HarnessUpdate& s) { s.phase = HarnessUpdatePhase::Preparing; });
    auto ex = co_await boost::asio::this_coro::executor;
    // Gives up one turn of the executor, so that handlers already queued, perhaps one that cancels
    // this apply, can run before the next test.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    if (!co_await still_wanted()) co_return co_await restore(guard);

    // Declared outside the branch so that the lock lasts until `run` returns, through install and
    // verification.
    std::optional<rt::LockGuard> location;
    if (auto key = install_location_key(chosen)) {
      // Two kinds installed under one npm prefix get the same key and so the same lock, and their
      // updaters do not write to that folder at once. Plans without a key go on without this lock.
      auto lock = updates->location_lock(*key);
      auto take = [lock]() -> rt::Awaitable<rt::LockGuard> { co_return co_await lock->lock(); };
      auto taking = take();
      auto taken = co_await rt::with_cancel(cancel, std::move(taking));
      if (!taken) co_return co_await restore(guard);
      location.emplace(std::move(*taken));
    }

    // The program may have been updated by other means during the waits. If 2.1.0 was offered and
    // 2.1.0 is now installed, the offer is not newer and nothing is run. An unreadable version
    // does not stop the update, and without a known target there is nothing to compare.
    if (before.latest_version) {
      auto current = co_await read_installed_version(*updates, kind, *executable);
      if (current && !version_is_newer(*before.latest_version, *current)) {
        // Unlocked before the hold is lifted, so that sessions woken by the lift do not find the
        // write side still taken.
        exclusive->unlock();
        guard.release();
        updates->write_state(kind, [&](HarnessUpdate& s) {
          s.installed_version = *current;
          s.progress.reset();
          s.error.reset();
          s.checked_at = now();
          s.phase = s.policy == HarnessUpdatePolicy::Off ? HarnessUpdatePhase::Dormant : HarnessUpdatePhase::Current;
        });
        guard.disarm();
        co_return *current;
      }
    }

    auto performed = co_await perform(chosen);
    if (!performed) {
      exclusive->unlock();
      // An install stopped by cancellation is not recorded as a failure; the phase from before the
      // apply returns.
      if (cancel.is_cancelled()) co_return co_await restore(guard);
      guard.release();
      record_failure(performed.error());
      guard.disarm();
      co_return std::unexpected(performed.error());
    }

    updates->write_state(kind, [](HarnessUpdate& s) {
      s.phase = HarnessUpdatePhase::Verifying;
      s.progress.reset();
    });
    Outcome verified;
    // Resolved again because an update may move the program or point its link elsewhere, and the
    // old path may no longer exist.
    auto again = co_await resolve_agent_executable(updates->registry(), kind);
    if (!again) {
      verified = std::unexpected("post-update verification failed: " + again.error());
    } else if (auto read = co_await read_installed_version(*updates, kind, *again); !read) {
      // `read` stays in scope for the arms that follow, so `*read` there is the version just
      // reported.
      verified = std::unexpected("post-update verification failed: " + read.error());
    } else if (before.latest_version && version_is_newer(*before.latest_version, *read)) {
      // Reached when the program is older than promised, say 1.4.0 where 1.5.0 was offered. A
      // "brew upgrade" command kept from the check explains it as Homebrew not having the release
      // yet; any other Homebrew installation is told that the upgrade fell short.
      const auto brew = detect_homebrew_install(*again);
      if (brew && before.manual_command && before.manual_command->starts_with("brew upgrade "))
        verified = std::unexpected(fmt::format("Homebrew is still on {}. {} is not available from `{}` yet", *read,
                                               *before.latest_version,
                                               (brew->cask ? "brew upgrade --cask " : "brew upgrade --formula ") +
                                                   brew->name));
      else if (brew)
        verified = std::unexpected(
            fmt::format("Homebrew upgrade left the CLI on {}, older than expected {}", *read, *before.latest_version));
      else
        verified =
            std::unexpected(fmt::format("verification returned {}, older than expected {}", *read, *before.latest_version));
    } else {
      // The offered version or a newer one passes. Without a known target any readable version
      // does, even an unchanged one.
      verified = *read;
    }
    if (verified) {
      updates->forget_dismissed(kind);
      updates->write_state(kind, [&](HarnessUpdate& s) {
        s.installed_version = *verified;
        s.phase = HarnessUpdatePhase::Updated;
        s.checked_at = now();
        s.error.reset();
      });
      // Still holding the kind: no session starts from a folder being removed.
      if (kind == HarnessKind::Antigravity) {
        auto remove = [env = updates->config().env] { remove_superseded_antigravity_servers(env); };
        (void)co_await rt::run_blocking(std::move(remove));
      }
    }
    exclusive->unlock();
    guard.release();
    if (!verified) record_failure(verified.error());
    else updates->settle_updated_phase(kind);
    guard.disarm();
    co_return verified;
  }
};

}  // namespace

// Chooses by where the program is installed first and by kind second. The check calls this too, to
// fill `can_apply`, so a change here alters what is offered as well as what is run.
UpdatePlan plan_harness_update(HarnessKind kind, const std::filesystem::path& executable, const env::Environment& env,
                               const harness::acp::AcpAgent& antigravity) {
  // Comes before the kinds' own updaters, which would replace files that Homebrew keeps account
  // of. Pi from a formula thus gets `brew upgrade`, not `update --self`.
  if (auto brew = detect_homebrew_install(executable)) return plan::Homebrew{*brew};
  auto run = [&](std::vector<std::string> args) { return plan::RunCommand{executable, std::move(args)}; };
  switch (kind) {
    case HarnessKind::ClaudeCode:
      if (claude_package_manager_hint(executable)) return plan::Manual{"update Claude Code with its package manager"};
      return run({"update"});
    case HarnessKind::Cursor: return run({"update"});
    case HarnessKind::Grok: return run({"update"});
    case HarnessKind::Hermes: return run({"update", "--yes"});
    case HarnessKind::Pi: return run({"update", "--self"});
    case HarnessKind::Opencode: return run({"upgrade"});
    // Only a standalone installation can be replaced here; a Codex from elsewhere, such as npm, is
    // left to the user.
    case HarnessKind::Codex:
      if (auto standalone = detect_standalone_codex(executable)) return plan::CodexStandalone{std::move(*standalone)};
      return plan::Manual{std::string(manual_text)};
    case HarnessKind::Antigravity:
      // A server outside the engine's own folder belongs to the user and is not replaced.
      if (is_engine_antigravity_server(executable, env, antigravity)) return plan::AntigravityServer{};
      return plan::Manual{std::string(manual_text)};
    // A kind without a case stays manual until its update command is added above.
    default: return plan::Manual{std::string(manual_text)};
  }
}

std::optional<std::string> install_location_key(const UpdatePlan& chosen) {
  // The name alone makes the key, so a cask and a formula of one name share a lock.
  if (const auto* brew = std::get_if<plan::Homebrew>(&chosen)) return "homebrew:" + brew->install.name;
  const auto* run = std::get_if<plan::RunCommand>(&chosen);
  if (!run) return std::nullopt;
  std::error_code ec;
  // Follows links from the command to the package: /usr/local/bin/pi may lead to
  // /usr/local/lib/node_modules/pi/cli.js. A path that cannot be resolved gives no key, and the
  // apply goes on without a location lock.
  const auto canonical = std::filesystem::canonical(run->executable, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> prefix;
  bool found = false;
  for (const auto& part : canonical) {
    // Stops at the outermost "node_modules", so a program nested in another package's dependencies
    // still maps to the global prefix.
    if (part == "node_modules") {
      found = true;
      break;
    }
    prefix.push_back(part);
  }
  if (!found) return std::nullopt;
  // npm keeps global packages in <prefix>/lib/node_modules on Unix and in <prefix>/node_modules on
  // Windows. For /usr/local/lib/node_modules the parts end in "lib", which is dropped, giving
  // "npm:/usr/local".
  if (!prefix.empty() && prefix.back() == "lib") prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  std::filesystem::path joined;
  for (const auto& part : prefix) joined /= part;
  return "npm:" + joined.string();
}

// Takes no lock itself: the check calls it under the guard from `get_when_ready`, the apply under
// the write side of the same kind, so that the program is not replaced while it runs.
rt::Awaitable<std::expected<std::string, std::string>> read_installed_version(const HarnessUpdates& updates,
                                                                              HarnessKind kind,
                                                                              std::filesystem::path executable) {
  AgentCommand command{
      .timeout = probe_limit, .program = std::move(executable), .args = update_spec_for(kind).version_args, .env = {}};
  auto ran = co_await run_agent_command(std::move(command), updates.config().env, updates.config().clock.get());
  if (!ran) co_return std::unexpected(ran.error());
  std::optional<std::string> version;
  if (kind == HarnessKind::Antigravity) {
    // The server's build label; else the first line's version.
    version = antigravity_version_from_output(*ran);
    // Only the first line is searched, so a version of something else further down is not taken.
    // With no newline, `find` gives npos and the whole output is used.
    if (!version) version = find_version_token(std::string_view(*ran).substr(0, ran->find('\n')));
  } else {
    version = find_version_token(*ran);
  }
  if (!version) co_return std::unexpected(std::string("command returned no recognizable version"));
  co_return *version;
}

rt::Awaitable<std::expected<std::string, std::string>> apply_harness_update(std::shared_ptr<HarnessUpdates> updates,
                                                                            HarnessKind kind) {
  auto lock = updates->kind_lock(kind);
  auto take = [lock]() -> rt::Awaitable<rt::LockGuard> { co_return co_await lock->lock(); };
  auto taking = take();
  // Another apply or a check may hold the lock for long; cancelling the service's token ends the
  // wait. `held` stays in this frame until the apply has finished.
  auto held = co_await rt::with_cancel(updates->token(), std::move(taking));
  if (!held) co_return std::unexpected(std::string(cancelled_text));
  co_return co_await perform_harness_update(std::move(updates), kind, false);
}

rt::Awaitable<std::expected<std::string, std::string>> perform_harness_update(std::shared_ptr<HarnessUpdates> updates,
                                                                              HarnessKind kind, bool automatic) {
  Apply apply{std::move(updates), kind, automatic, {}};
  co_return co_await apply.run();
}

}  // namespace tessarin::engine::agent_updates
