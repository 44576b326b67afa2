/*
 * Lists the folder's remotes with git, checks each name, then fetches them one after another and
 * answers with a single output for the whole run.
 */
#include "engine/repos/git_fetch.hpp"

#include <optional>

#include "base/text/unicode.hpp"

namespace tessarin::engine::repos {

rt::Awaitable<Result<GitOutput>> fetch_every_remote(std::filesystem::path folder, std::vector<std::string> flags,
                                                    GitOptions options) {
  auto listed = co_await git(folder, git_args("remote"), query_options(options.clock, options.base_env));
  if (!listed) co_return fail(std::move(listed.error()));
  std::vector<std::string> remotes;
  for (std::string_view rest = *listed; !rest.empty();) {
    auto end = rest.find('\n');
    auto name = text::trim(rest.substr(0, end));
    // A last line without a newline is still taken whole, and the empty rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (name.empty()) continue;
    // One refused name ends the call before any remote is fetched, since fetching starts only
    // after the whole list is checked.
    if (auto checked = check_outside_ref(name); !checked) co_return fail(std::move(checked.error()));
    remotes.emplace_back(name);
  }
  // As --all does, a remote that fails does not keep the others from
  // being fetched.
  std::optional<GitOutput> failed;
  // With no remotes this is returned as default-constructed.
  GitOutput last;
  for (const auto& remote : remotes) {
    auto args = git_args("fetch");
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(remote);
    auto fetched = co_await run_git(folder, std::move(args), options);
    if (!fetched) co_return fail(std::move(fetched.error()));
    // The first failure is kept: if b and c of a, b, c fail, b's output is returned; c's lands in
    // `last`, which is then ignored.
    if (!fetched->success() && !failed) failed = std::move(*fetched);
    else last = std::move(*fetched);
  }
  co_return failed ? std::move(*failed) : std::move(last);
}

}  // namespace tessarin::engine::repos
