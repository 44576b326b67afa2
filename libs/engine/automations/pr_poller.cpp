#include "engine/automations/pr_poller.hpp"

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/automations/pr_events.hpp"
#include "engine/automations/pr_fetch.hpp"
#include "engine/automations/trigger_state.hpp"

namespace tessarin::engine::automations {

constexpr std::string_view log_target = "tessarin_engine::automations::triggers";

std::pair<std::chrono::seconds, std::chrono::seconds> next_pr_backoff(std::chrono::seconds backoff,
                                                                      std::chrono::seconds period) {
  const std::chrono::seconds next = std::min(backoff * 2, longest_pr_backoff);
  const std::chrono::seconds extra = next > period ? next - period : std::chrono::seconds{0};
  return {extra, next};
}

rt::Awaitable<void> poll_pull_requests(PrPollOptions options) {
  const rt::Clock& clock = options.clock;
  if (!options.fetch)
    options.fetch = [&clock, env = options.env](std::string repo) {
      return fetch_pull_requests(std::move(repo), clock, env);
    };
  if (!options.login) options.login = [&clock, env = options.env] { return viewer_login(clock, env); };

  auto load = [path = options.state_file]() -> std::optional<PullRequestMap> {
    const std::optional<std::string> text = read_state_file(path);
    if (!text) return std::nullopt;
    auto state = pull_state_from_json(*text);
    if (!state) return std::nullopt;
    return std::move(*state);
  };
  auto loaded = co_await rt::run_blocking(std::move(load));
  std::optional<PullRequestMap> previous = loaded ? std::move(*loaded) : std::nullopt;
  std::optional<std::string> viewer;
  std::chrono::seconds backoff = options.period;
  rt::Instant tick = clock.now();

  for (;;) {
    co_await rt::sleep_until(clock, tick);
    if (!viewer) viewer = co_await options.login();
    auto fetched = co_await options.fetch(options.repo);
    // A late tick delays the next one a full period; no burst of catch-up ticks.
    tick = std::max(tick + options.period, clock.now());
    if (!fetched) {
      LOG_DEBUG(log_target, "automations: PR poll failed", {"repo", options.repo},
                {"error", fetched.error().message()});
      const auto [extra, next] = next_pr_backoff(backoff, options.period);
      backoff = next;
      if (extra.count() > 0) co_await rt::sleep(clock, extra);
      tick = std::max(tick, clock.now());
      continue;
    }
    backoff = options.period;
    if (previous) {
      std::vector<PullRequestInfo> pulls;
      for (const auto& [number, pull] : *fetched)
        if (auto activity = derive_pr_events(*previous, viewer, pull))
          pulls.push_back(pull_request_info(pull, std::move(*activity)));
      if (!pulls.empty()) {
        TriggerBatch found = batch::PullRequests{.repo = options.repo, .pulls = std::move(pulls), .login = viewer};
        auto sent = co_await options.sender.send(std::move(found));
        if (!sent) co_return;
      }
    }
    PullRequestMap next = previous ? std::move(*previous) : PullRequestMap{};
    for (auto& [number, pull] : *fetched) next.insert_or_assign(number, std::move(pull));
    while (next.size() > pr_state_limit) next.erase(next.begin());
    auto save = [path = options.state_file, text = pull_state_json(next)] { (void)write_state_file(path, text); };
    (void)co_await rt::run_blocking(std::move(save));
    previous = std::move(next);
  }
}

}  // namespace tessarin::engine::automations
