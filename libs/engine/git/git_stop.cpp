/*
 * Puts git behind a guard program and later stops it. start_under_guard rewrites a command before
 * its start, git_stop_of works out from the started child where its signals go, and stop_git sends
 * SIGTERM, waits, and falls back on SIGKILL. Both of the first two steps ask git_guard_program,
 * whose one cached answer keeps them agreed on whether a guard stands in between.
 */
#include "engine/git/git_stop.hpp"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

#include "base/runtime/errors.hpp"
#include "harness/process/process_table.hpp"

namespace tessarin::engine::git {

namespace process = harness::process;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view guard_name = "tessarin-git-guard";

// What the guard may take beyond the grace: its freeze of the group.
constexpr rt::Duration guard_freeze = 1s;

std::optional<std::filesystem::path> find_guard() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto guard = self.parent_path() / guard_name;
  if (::access(guard.c_str(), X_OK) != 0) return std::nullopt;
  return guard;
}

}  // namespace

const std::optional<std::filesystem::path>& git_guard_program() {
  static const std::optional<std::filesystem::path> guard = find_guard();
  return guard;
}

Result<void> start_under_guard(process::Command& command, const std::vector<std::filesystem::path>& lock_folders) {
  // Set before the guard is looked for, so it holds for whichever program gets started, the guard
  // or git itself.
  command.death_signal = SIGTERM;
  const auto& guard = git_guard_program();
  if (!guard) return {};
  // Resolved while the command still names git; its program is overwritten with the guard's path
  // below.
  auto git = process::find_program(command);
  if (!git) return fail(std::move(git.error()).context("cannot start " + command.program));
  const auto grace_ms = std::chrono::duration_cast<std::chrono::milliseconds>(git_stop_grace).count();
  // The guard's arguments come out as, say, 5000, --locks-in=/r/.git, /usr/bin/git, then git's own
  // arguments in their order.
  std::vector<std::string> args = {std::to_string(grace_ms)};
  for (const auto& folder : lock_folders) args.push_back("--locks-in=" + folder.string());
  args.push_back(std::move(*git));
  args.insert(args.end(), std::make_move_iterator(command.args.begin()), std::make_move_iterator(command.args.end()));
  command.program = guard->string();
  command.args = std::move(args);
  return {};
}

std::optional<GitStop> git_stop_of(const process::Child& child) {
  auto group = process::guarded_kill_target(child);
  if (!group) return std::nullopt;
  // The guard alone: a signal to the group would reach git unfrozen.
  if (git_guard_program()) return GitStop{process::SignalTarget{*child.pid(), group->start_ticks}, *group};
  return GitStop{*group, *group};
}

void ask_to_stop(const GitStop& stop) { process::send_signal(stop.ask, SIGTERM); }

rt::Awaitable<void> stop_git(process::Child& child, GitStop stop, const rt::Clock& clock) {
  ask_to_stop(stop);
  // Waits 5 s + 1 s = 6 s, so that the guard's own SIGKILL at the end of the grace comes first.
  auto ended = co_await rt::with_timeout(clock, git_stop_grace + guard_freeze, child.wait());
  // A failed wait counts as an end, as a timely one does.
  if (ended || !rt::is_timeout(ended.error())) co_return;
  process::send_signal(stop.group, SIGKILL);
  (void)child.kill();
  (void)co_await child.wait();
}

}  // namespace tessarin::engine::git
