/*
 * Answers which checkout holds a folder and, for the head variants, its branch and commit. An
 * in-process probe runs on the blocking pool first and has three outcomes: a checkout with its
 * head, a firm no, or a request to ask git. The first two end the search without starting a git
 * process; the third goes on to git_root and, where the head is wanted, to further git queries.
 * Nothing is kept between calls.
 */
#include "engine/repos/find_checkout.hpp"

#include <utility>

#include "base/runtime/blocking.hpp"
#include "engine/git/checkout_place.hpp"
#include "engine/git/paths.hpp"

namespace tessarin::engine::repos {

namespace {

// The in-process reading on the blocking pool; a pool that refuses the
// work leaves the answer to git.
rt::Awaitable<git::CheckoutProbe> probe_on_pool(const RepoContext& context, const std::filesystem::path& folder) {
  // The job owns copies of what it reads, so nothing it uses on the pool's thread hangs on the
  // context reference.
  auto probe = [device = context.device_id, folder, env = context.env] {
    return git::probe_checkout(device, folder, env);
  };
  auto probed = co_await rt::run_blocking(std::move(probe));
  co_return probed ? std::move(*probed) : git::CheckoutProbe(git::AskGit{});
}

}  // namespace

rt::Awaitable<Result<git::GitCheckout>> find_checkout(const RepoContext& context, std::filesystem::path folder) {
  auto probed = co_await probe_on_pool(context, folder);
  // The probe has read branch and commit as well; this caller takes the checkout alone.
  if (auto* found = std::get_if<git::CheckoutHead>(&probed)) co_return std::move(found->checkout);
  if (std::holds_alternative<git::NotACheckout>(probed)) co_return fail("not a git checkout: " + git::path_text(folder));
  co_return co_await git_root(context, std::move(folder));
}

rt::Awaitable<std::optional<git::CheckoutHead>> find_checkout_head(const RepoContext& context,
                                                                   std::filesystem::path folder) {
  auto probed = co_await probe_on_pool(context, folder);
  co_return co_await checkout_head_after(context, std::move(folder), std::move(probed));
}

// Every git step that fails ends in nullopt, except the last: a missing commit still gives an
// answer.
rt::Awaitable<std::optional<git::CheckoutHead>> checkout_head_after(const RepoContext& context, std::filesystem::path folder,
                                                                    git::CheckoutProbe probed) {
  if (auto* found = std::get_if<git::CheckoutHead>(&probed)) co_return std::move(*found);
  if (std::holds_alternative<git::NotACheckout>(probed)) co_return std::nullopt;
  auto checkout = co_await git_root(context, std::move(folder));
  if (!checkout) co_return std::nullopt;
  // Both read the place just judged, not what a `.git` or `commondir` says
  // by now. Named, not temporaries in the awaited calls (GCC 12 destroys
  // those twice).
  const auto pinned = git::pinned_env(context.env, checkout->root, checkout->git_dir, checkout->common_dir);
  auto reading = git::ref_reads(*checkout, git::query_options(context.clock, pinned));
  auto refs = co_await std::move(reading);
  if (!refs) co_return std::nullopt;
  auto read_branch = current_branch(checkout->root, refs->options);
  auto branch = co_await std::move(read_branch);
  if (!branch || branch->empty()) co_return std::nullopt;
  // On a branch without commits HEAD names no commit, so --verify makes git fail. The result then
  // carries the checkout and branch with an empty commit.
  auto read_head = git::git(checkout->root, git::git_args("rev-parse", "--verify", "HEAD^{commit}"), refs->options);
  auto head = co_await std::move(read_head);
  co_return git::CheckoutHead{std::move(*checkout), std::move(*branch),
                              head && !head->empty() ? std::optional<std::string>(std::move(*head)) : std::nullopt};
}

}  // namespace tessarin::engine::repos
