#include "engine/git/git_fetch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/unicode.hpp"

namespace tessarin::engine::git {

rt::Awaitable<Result<GitOutput>> fetch_every_remote(std::filesystem::path folder, std::vector<std::string> flags,
                                                    GitOptions options) {
  // One limit for the whole fetch, as for the one git of --all: hung remotes
  // do not each get it anew.
  const rt::Clock& clock = options.clock;
  const rt::Duration limit = options.time_limit;
  const rt::Instant deadline = clock.now() + limit;
  auto out_of_time = [&] {
    return fail(
        fmt::format("git fetch timed out after {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  };
  GitOptions query = query_options(clock, options.base_env);
  query.time_limit = std::min(query.time_limit, limit);
  auto listed = co_await git(folder, git_args("remote"), std::move(query));
  if (!listed) co_return fail(std::move(listed.error()));
  std::vector<std::string> remotes;
  for (std::string_view rest = *listed; !rest.empty();) {
    auto end = rest.find('\n');
    auto name = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (name.empty()) continue;
    if (auto checked = check_outside_ref(name); !checked) co_return fail(std::move(checked.error()));
    remotes.emplace_back(name);
  }
  // As --all does, a remote that fails does not keep the others from being
  // fetched; the outputs follow one another, and each failed remote is
  // named after its own git's text.
  GitOutput all;
  bool failed = false;
  for (const auto& remote : remotes) {
    const rt::Duration left = deadline - clock.now();
    if (left <= rt::Duration::zero()) co_return out_of_time();
    auto args = git_args("fetch");
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(remote);
    GitOptions one = options;
    one.time_limit = left;
    auto fetched = co_await run_git(folder, std::move(args), std::move(one));
    if (!fetched) {
      if (clock.now() >= deadline) co_return out_of_time();
      co_return fail(std::move(fetched.error()));
    }
    all.out += fetched->out;
    all.err += fetched->err;
    if (fetched->success()) continue;
    all.err += fmt::format("error: could not fetch {}\n", remote);
    if (!failed) all.raw_status = fetched->raw_status;
    failed = true;
  }
  co_return all;
}

}  // namespace tessarin::engine::git
