/*
 * Writes and removes git's credential store and sets global options by running git config. File
 * work goes to the blocking pool, while each git command goes through git_config, which separates
 * "git could not run" from "git ran and returned a status". The steps are not undone when a later
 * one fails, so a caller may be left with the first half done.
 */
#include "engine/credentials/git_credentials.hpp"

#include <sys/wait.h>

#include <system_error>

#include "base/fs/atomic_write.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/git/git_runner.hpp"
#include "rpc/text.hpp"

namespace tessarin::engine::credentials {

namespace {

git::GitOptions global_options(const GitHome& at) {
  return git::GitOptions{.trust = git::GitTrust::as_given,
                         .time_limit = git::git_query_time_limit,
                         .clock = at.clock,
                         .base_env = at.env,
                         .env = {{"HOME", at.home.string()}}};
}

// git config --global with these arguments: its exit status, or why git
// could not run.
rt::Awaitable<Result<int>> git_config(const GitHome& at, std::vector<std::string> args) {
  auto full = git::git_args("config", "--global");
  full.insert(full.end(), args.begin(), args.end());
  auto options = global_options(at);
  // No working directory is given, as global options need no repository.
  std::optional<std::filesystem::path> nowhere;
  auto run = co_await git::run_git(std::move(nowhere), std::move(full), std::move(options));
  if (!run) co_return std::unexpected(std::move(run.error()));
  // The exit status is only meaningful after a normal exit. A git killed by a signal gives 128,
  // which callers treat as a failure like any other nonzero status.
  co_return WIFEXITED(run->raw_status) ? WEXITSTATUS(run->raw_status) : 128;
}

}  // namespace

std::filesystem::path git_credentials_file(const GitHome& at) { return at.home / ".git-credentials"; }

// Encoding keeps an "@" or ":" in the name or token from being read as the URL's own separators;
// the host goes in as it is.
std::string git_credentials_line(const dispatch::GithubGrant& grant) {
  return "https://" + rpc::percent_encode(grant.username) + ":" + rpc::percent_encode(grant.token) + "@" + grant.host +
         "\n";
}

rt::Awaitable<std::optional<std::string>> write_git_credentials(const GitHome& at, const dispatch::GithubGrant& grant) {
  // Returns before touching the file, so an empty token never overwrites a working store.
  if (grant.token.empty()) co_return std::string("the vault grants no GitHub credential");
  // The closure owns its path and line, so the pool thread needs neither `at` nor `grant`.
  auto write = [path = git_credentials_file(at), line = git_credentials_line(grant)] {
    return fs::write_file_atomic(path, line);
  };
  auto written = co_await rt::run_blocking(std::move(write));
  if (!written) co_return "couldn't write git's credential store: " + written.error().message();
  auto helper = git::git_args("credential.helper", "store");
  auto configured = co_await git_config(at, std::move(helper));
  if (!configured) co_return "couldn't configure git: " + configured.error().message();
  // Git refuses, for example, to replace several existing credential.helper values with one; the
  // store has been written by then and stays.
  if (*configured != 0) co_return std::string("couldn't configure git's credential helper");
  co_return std::nullopt;
}

rt::Awaitable<void> remove_git_credentials(const GitHome& at) {
  auto remove = [path = git_credentials_file(at)] {
    std::error_code ec;
    // The error code overload doesn't throw, and the code is ignored so that the helper is unset
    // in any case.
    std::filesystem::remove(path, ec);
  };
  (void)co_await rt::run_blocking(std::move(remove));
  // Only the helper this engine sets; one the user chose stays.
  auto unset = git::git_args("--unset-all", "credential.helper", "^store$");
  (void)co_await git_config(at, std::move(unset));
}

// The name is set first: if it fails the email is left alone, and if only the email fails the new
// name remains.
rt::Awaitable<Result<void>> set_git_identity(const GitHome& at, std::string name, std::string email) {
  auto name_args = git::git_args("user.name", std::move(name));
  auto named = co_await git_config(at, std::move(name_args));
  if (!named) co_return std::unexpected(std::move(named.error()));
  if (*named != 0) co_return fail("couldn't set git's user.name");
  auto email_args = git::git_args("user.email", std::move(email));
  auto mailed = co_await git_config(at, std::move(email_args));
  if (!mailed) co_return std::unexpected(std::move(mailed.error()));
  if (*mailed != 0) co_return fail("couldn't set git's user.email");
  co_return Result<void>{};
}

}  // namespace tessarin::engine::credentials
