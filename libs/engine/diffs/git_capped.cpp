/*
 * Turns a GitCall into the git runner's options and runs git in a folder, with or without a cap on
 * its output. The capped run ends in one of three ways: git did not run, git failed by itself, or
 * there is output to keep, cut or whole. run_git_capped is that run with the failure record
 * dropped, while run_git_outcome returns git's exit as data and leaves its meaning to the caller.
 */
#include "engine/diffs/git_capped.hpp"

#include "engine/git/git_runner.hpp"

namespace tessarin::engine::diffs {

namespace {

git::GitOptions options_for(GitCall& call, std::optional<std::size_t> cap) {
  // Moves the environment, variables and input out of `call`, so one GitCall serves one run.
  auto options = git::query_options(call.clock.get(), std::move(call.base_env));
  options.env = std::move(call.env);
  options.stdout_cap = cap;
  options.input = std::move(call.input);
  options.finishes_alone = call.finishes_alone;
  options.trust = call.trust;
  options.alone_children = call.alone_children;
  return options;
}

}  // namespace

std::string git_error_text(std::string_view err) { return git::git_text(err); }

rt::Awaitable<CappedRun> run_git_capped_run(std::filesystem::path folder, std::vector<std::string> args,
                                            std::size_t cap, GitCall call) {
  auto options = options_for(call, cap);
  auto ran = co_await git::run_git(std::move(folder), std::move(args), std::move(options));
  if (!ran) co_return CappedRun{fail("git spawn failed: " + ran.error().message())};
  // A run killed at the cap has no successful exit either; without the `truncated` test its kept
  // bytes would be lost to an error.
  if (!ran->success() && !ran->truncated) {
    auto err = git_error_text(ran->err);
    auto failed = err.empty() ? Error("git exited " + git::git_exit_status_text(ran->raw_status)) : Error::git(err);
    // `err` above is a string of its own, so the untrimmed bytes can still be moved out here.
    co_return CappedRun{fail(std::move(failed)), GitFailure{ran->raw_status, std::move(ran->err)}};
  }
  co_return CappedRun{CappedOutput{std::move(ran->out), ran->truncated}};
}

rt::Awaitable<Result<CappedOutput>> run_git_capped(std::filesystem::path folder, std::vector<std::string> args,
                                                   std::size_t cap, GitCall call) {
  auto ran = co_await run_git_capped_run(std::move(folder), std::move(args), cap, std::move(call));
  co_return std::move(ran.output);
}

rt::Awaitable<Result<GitProcessOutput>> run_git_outcome(std::filesystem::path folder, std::vector<std::string> args,
                                                        GitCall call) {
  auto options = options_for(call, std::nullopt);
  auto ran = co_await git::run_git(std::move(folder), std::move(args), std::move(options));
  if (!ran) co_return fail(std::move(ran.error()));
  co_return GitProcessOutput{ran->raw_status, ran->success(), std::move(ran->out), std::move(ran->err)};
}

}  // namespace tessarin::engine::diffs
