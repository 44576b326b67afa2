#include "engine/automations/linear_poller.hpp"

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/time/rfc3339.hpp"
#include "engine/automations/fired_event.hpp"
#include "engine/automations/trigger_state.hpp"

namespace tessarin::engine::automations {

constexpr std::string_view log_target = "tessarin_engine::automations::linear";

std::string linear_state_json(Timestamp since) {
  json::Object o;
  o.set("since", json::Value(format_rfc3339(since)));
  return json::write(json::Value(std::move(o)));
}

std::optional<Timestamp> linear_state_since(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  const json::Value* since = value->find("since");
  if (!since || !since->is_string()) return std::nullopt;
  auto at = parse_rfc3339(since->as_string());
  if (!at) return std::nullopt;
  return *at;
}

std::vector<LinearIssueInfo> issues_of(const json::Value& data) {
  std::vector<LinearIssueInfo> out;
  const json::Value* issues = data.find("issues");
  const json::Value* nodes = issues ? issues->find("nodes") : nullptr;
  if (!nodes || !nodes->is_array()) return out;
  for (const json::Value& node : nodes->as_array())
    if (auto issue = issue_from_node(node)) out.push_back(std::move(*issue));
  std::stable_sort(out.begin(), out.end(),
                   [](const LinearIssueInfo& a, const LinearIssueInfo& b) { return a.created_at < b.created_at; });
  return out;
}

namespace {

json::Value since_variables(Timestamp since) {
  json::Object o;
  o.set("since", json::Value(offset_time_text(since)));
  return json::Value(std::move(o));
}

}  // namespace

rt::Awaitable<void> poll_linear_issues(LinearPollOptions options) {
  const rt::Clock& clock = options.clock;
  if (!options.fetch)
    options.fetch = [endpoints = options.endpoints](std::string credential,
                                                    Timestamp since) -> rt::Awaitable<Result<std::vector<LinearIssueInfo>>> {
      auto data = co_await linear_graphql(endpoints, std::move(credential), std::string(new_issues_query()),
                                          since_variables(since));
      if (!data) co_return fail(std::move(data.error()));
      co_return issues_of(*data);
    };
  auto load = [path = options.state_file] { return read_state_file(path); };
  auto loaded = co_await rt::run_blocking(std::move(load));
  std::optional<Timestamp> since;
  if (loaded && *loaded) since = linear_state_since(**loaded);
  if (!since) {
    since = options.now();
    auto save = [path = options.state_file, text = linear_state_json(*since)] { (void)write_state_file(path, text); };
    (void)co_await rt::run_blocking(std::move(save));
  }
  std::chrono::seconds backoff = linear_poll_period;
  rt::Instant tick = clock.now();
  for (;;) {
    co_await rt::sleep_until(clock, tick);
    tick = std::max(tick + linear_poll_period, clock.now());
    Result<std::string> credential = co_await options.authorization();
    Result<std::vector<LinearIssueInfo>> found = fail(credential ? std::string() : credential.error().message());
    if (credential) found = co_await options.fetch(std::move(*credential), *since);
    if (!found) {
      LOG_DEBUG(log_target, "automations: Linear poll failed", {"error", found.error().message()});
      backoff = std::min(backoff * 2, std::chrono::seconds{1800});
      if (backoff > linear_poll_period) co_await rt::sleep(clock, backoff - linear_poll_period);
      tick = std::max(tick, clock.now());
      continue;
    }
    backoff = linear_poll_period;
    if (found->empty()) continue;
    const Timestamp newest = found->back().created_at;
    TriggerBatch batch = batch::Linear{.issues = std::move(*found)};
    auto sent = co_await options.sender.send(std::move(batch));
    if (!sent) co_return;
    since = newest;
    auto save = [path = options.state_file, text = linear_state_json(newest)] { (void)write_state_file(path, text); };
    (void)co_await rt::run_blocking(std::move(save));
  }
}

}  // namespace tessarin::engine::automations
