/*
 * Turns a session into a cloned repository on its own branch by running git as a child process.
 * run_session_checkout picks one of three paths: nothing to clone, repository already present, or
 * a fresh clone with retries followed by a branch checkout. The raw URL goes only to git and to
 * the helpers that strip or scrub it, while texts for people use the stripped forms. A failed
 * clone is an error, but a failed branch checkout only marks its step as failed.
 */
#include "engine/lifetime/runner/session_checkout.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <system_error>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/process/output.hpp"

namespace tessarin::engine::runner {

namespace {

constexpr std::string_view log_target = "tessarin_engine::runner";
constexpr int clone_attempts = 4;

// The user-info of the URL's authority ("user:token"), when it has one.
std::optional<std::string> user_info(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(scheme + 3);
  // Cutting at the first of / ? # keeps an '@' in the path or query from being taken for the end
  // of the user-info.
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(authority.substr(0, at));
}

// Git's output with the URL's secret cut out wherever it appears.
std::string scrubbed(std::string text, std::string_view url) {
  auto info = user_info(url);
  if (!info || info->empty()) return text;
  for (auto at = text.find(*info); at != std::string::npos; at = text.find(*info, at))
    text.replace(at, info->size(), "***");
  return text;
}

// Takes the reason from the error when git gave no outcome, else from its standard error, and
// scrubs both because either may quote the URL.
std::string error_text(const Result<GitOutcome>& run, std::string_view url) {
  if (!run) return scrubbed(run.error().message(), url);
  return scrubbed(std::string(text::trim(text::decode_lossy(run->err))), url);
}

bool succeeded(const Result<GitOutcome>& run) { return run && run->exit_code == 0; }

}  // namespace

// Skips other characters without counting them: "a1b2-c3d4-e5f6-7890" gives
// "tessarin/cloud-a1b2c3d4e5f6". An id with fewer than 12 letters and digits gives a shorter name.
std::string session_branch_name(std::string_view session_id) {
  std::string out = "tessarin/cloud-";
  int taken = 0;
  for (char c : session_id) {
    if (taken == 12) break;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) continue;
    out.push_back(c);
    ++taken;
  }
  return out;
}

std::string without_user_info(std::string_view url) {
  auto info = user_info(url);
  if (!info) return std::string(url);
  auto scheme = url.find("://");
  std::string out(url.substr(0, scheme + 3));
  out += url.substr(scheme + 3 + info->size() + 1);
  return out;
}

std::string repo_display_name(std::string_view url) {
  std::string plain = without_user_info(url);
  std::string_view rest;
  for (std::string_view prefix : {"https://github.com/", "http://github.com/", "ssh://git@github.com/", "git@github.com:"}) {
    // Only the prefix is lowercased for the comparison, so "GitHub.com" matches while the owner
    // and name keep their case.
    if (plain.size() > prefix.size() && text::ascii_lower(std::string_view(plain).substr(0, prefix.size())) == prefix) {
      rest = std::string_view(plain).substr(prefix.size());
      break;
    }
  }
  if (rest.empty()) return plain;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Trailing slashes are gone by now, so "acme/site.git/" also ends up as "acme/site".
  if (rest.ends_with(".git")) rest.remove_suffix(4);
  auto slash = rest.find('/');
  // Exactly one slash with text on both sides is accepted; a longer path such as "acme/site/tree"
  // falls back to the whole stripped URL.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size() ||
      rest.find('/', slash + 1) != std::string_view::npos)
    return plain;
  return std::string(rest);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  char buffer[64];
  if (seconds < 60) {
    std::snprintf(buffer, sizeof buffer, "%.1fs", seconds);
  } else {
    // Whole seconds are truncated, not rounded: 75.9 seconds becomes 75 and prints as "1m 15s".
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    std::snprintf(buffer, sizeof buffer, "%lldm %llds", static_cast<long long>(whole / 60),
                  static_cast<long long>(whole % 60));
  }
  return buffer;
}

GitRunner system_git(env::Environment base, std::vector<std::pair<std::string, std::string>> env) {
  // The coroutine reads `base` and `env` from the closure, so the GitRunner has to stay alive
  // while a run it started still uses them.
  return [base, env](std::vector<std::string> args) -> rt::Awaitable<Result<GitOutcome>> {
    harness::process::Command command("git", base);
    command.args = std::move(args);
    // With no terminal prompt and a null stdin, a git that lacks credentials fails instead of
    // waiting for an answer nobody can give.
    command.set_env("GIT_TERMINAL_PROMPT", "0");
    for (const auto& [name, value] : env) command.set_env(name, value);
    command.stdin_mode = harness::process::Stdio::null;
    command.stdout_mode = harness::process::Stdio::pipe;
    command.stderr_mode = harness::process::Stdio::pipe;
    command.kill_on_drop = true;
    auto child = harness::process::spawn(command);
    if (!child) co_return std::unexpected(std::move(child.error()));
    auto run = co_await harness::process::collect_run(std::move(*child));
    if (!run) co_return std::unexpected(std::move(run.error()));
    // A git killed by a signal gets the shell's convention, 128 plus the signal number (signal 9
    // gives 137), so it never counts as success.
    const int code = WIFEXITED(run->status) ? WEXITSTATUS(run->status) : 128 + WTERMSIG(run->status);
    co_return GitOutcome{.exit_code = code, .err = std::move(run->err)};
  };
}

rt::Awaitable<Result<void>> run_session_checkout(RunnerSession session, CheckoutContext context) {
  auto& status = *context.status;
  const rt::Clock& clock = context.clock;
  // A session may come without a repository or a folder; that is a success with no steps recorded.
  if (!session.repo_url || !session.path) {
    status.mark_checkout_done();
    co_return Result<void>{};
  }
  const std::string url = *session.repo_url;
  const std::filesystem::path folder = *session.path;
  std::error_code ec;
  // symlink_status does not follow links, so a `.git` that is a directory, a file or even a
  // dangling link counts as a repository in place.
  if (std::filesystem::exists(std::filesystem::symlink_status(folder / ".git", ec))) {
    status.record_step("wake", "Woke the machine");
    status.mark_checkout_done();
    co_return Result<void>{};
  }
  status.record_step("start", "Started a machine");

  const std::string shown = repo_display_name(url);
  const std::string shown_url = without_user_info(url);
  std::string detail = "git clone";
  if (session.branch) detail += " --branch " + *session.branch;
  detail += " " + shown_url + " " + folder.string();
  const auto clone_step = status.begin_step("clone", "Cloning " + shown, detail);
  // Taken before the credentials sync, so the time shown for the clone includes the sync and the
  // pauses between attempts.
  const auto started = clock.now();

  // Missing access does not stop the clone, which may not need it; the reason is kept only to
  // explain a final failure.
  std::optional<std::string> no_access;
  if (context.sync_credentials) no_access = co_await context.sync_credentials();

  // The message goes to the step, the log and the returned error as it is, so callers must pass
  // text already free of the URL's user-info.
  auto fail_clone = [&](std::string message) -> Result<void> {
    status.finish_step(clone_step, "Couldn't clone " + shown, message, false);
    LOG_ERROR(log_target, "runner: session checkout failed", {"error", message});
    status.mark_checkout_done();
    return fail(std::move(message));
  };

  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) co_return fail_clone(Error::os(ec.value()).message());
  }

  std::vector<std::string> args{"clone"};
  if (session.branch) {
    args.push_back("--branch");
    args.push_back(*session.branch);
  }
  // "--" ends git's options, so a URL that begins with a dash is not read as one. This is the raw
  // URL, user-info included.
  args.insert(args.end(), {"--", url, folder.string()});

  auto pause = std::chrono::seconds(2);
  std::string last_error;
  bool cloned = false;
  for (int attempt = 1; attempt <= clone_attempts; ++attempt) {
    auto run = co_await context.git(args);
    if (succeeded(run)) {
      cloned = true;
      break;
    }
    last_error = error_text(run, url);
    // Git refuses to clone into a folder that is not empty, and a leftover `.git` would pass for a
    // finished checkout at the next start.
    std::filesystem::remove_all(folder, ec);
    LOG_WARN(log_target, "runner: cloning the session's repository failed", {"attempt", attempt}, {"error", last_error});
    // No pause follows the last attempt, so the waits add up to at most 2 + 4 + 8 = 14 seconds.
    if (attempt < clone_attempts) {
      co_await rt::sleep(clock, pause);
      pause *= 2;
    }
  }
  if (!cloned) {
    std::string message = "couldn't clone " + shown_url + ": " + last_error;
    if (no_access) message += " (no GitHub access: " + *no_access + ")";
    co_return fail_clone(std::move(message));
  }
  status.finish_step(clone_step, "Cloned " + shown, "in " + format_elapsed(clock.now() - started), true);

  const std::string branch = session_branch_name(session.id);
  const auto branch_step = status.begin_step("branch", "Checking out " + branch, "git checkout -B " + branch);
  // -B creates the branch, or resets it to the current commit if it already exists, where -b would
  // fail.
  std::vector<std::string> checkout_args{"-C", folder.string(), "checkout", "-B", branch};
  auto checkout = co_await context.git(std::move(checkout_args));
  if (succeeded(checkout)) {
    status.finish_step(branch_step, "Checked out " + branch, std::nullopt, true);
  } else {
    // The clone is still usable, so the failure shows in the step and the log while the function
    // returns success.
    auto why = error_text(checkout, url);
    LOG_WARN(log_target, "runner: couldn't create the session branch; staying on the default branch", {"branch", branch},
             {"error", why});
    status.finish_step(branch_step, "Couldn't check out " + branch, why, false);
  }
  LOG_INFO(log_target, "runner: session checkout ready", {"repo", shown_url}, {"path", folder.string()},
           {"branch", branch});
  status.mark_checkout_done();
  co_return Result<void>{};
}

}  // namespace tessarin::engine::runner
