/*
 * Asks the relay about devices that have gone quiet and feeds each confirmed one back into the
 * host's last-seen times. run_relay_presence sleeps, then runs a pass; the pass takes the quiet
 * list, gets one access token for the whole pass and queries the devices one after another. The
 * weak host pointer is locked afresh after a request, so the host can go away in the middle of a
 * pass. Views are refreshed once at the end, and only when something was verified.
 */
#include "engine/workspace/relay_presence.hpp"

#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "engine/workspace/views.hpp"

namespace tessarin::engine::workspace {

namespace {

constexpr std::string_view log_target = "tessarin_engine::workspace";
constexpr std::int64_t quiet_ms = 45'000;

bool host_connected(const http::Response& answer) {
  if (answer.status < 200 || answer.status > 299) return false;
  auto body = json::parse(answer.body);
  if (!body || !body->is_object()) return false;
  const auto* connected = body->find("hostConnected");
  return connected && connected->is_bool() && connected->as_bool();
}

}  // namespace

std::vector<std::string> WorkspaceHost::quiet_devices(std::int64_t now) const {
  std::vector<std::string> quiet;
  std::lock_guard lock(doc_mutex_);
  for (const auto& device : registry::device_rows(doc_)) {
    if (device.id == options_.device_id) continue;
    auto seen = device_last_seen_.find(device.id);
    std::int64_t age = 0;
    // A device with no recorded time, or whose age overflows, counts as quiet. With now at
    // 100,000, one seen at 60,000 has age 40,000 and is skipped, while one seen at 55,000 has age
    // 45,000 and is listed.
    if (seen != device_last_seen_.end() && !__builtin_sub_overflow(now, seen->second, &age) && age < quiet_ms)
      continue;
    quiet.push_back(device.id);
  }
  return quiet;
}

void WorkspaceHost::relay_verified(const std::string& device_id, std::int64_t at_ms) {
  {
    std::lock_guard lock(doc_mutex_);
    device_last_seen_.insert_or_assign(device_id, at_ms);
  }
  record_relay_alive(device_id, at_ms);
}

std::string relay_status_url(std::string_view base_url, std::string_view device_id) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/device/" + std::string(device_id) + "/status";
}

rt::Awaitable<std::size_t> relay_presence_pass(const RelayPresenceOptions& options) {
  std::vector<std::string> quiet;
  {
    auto host = options.host.lock();
    if (!host || options.base_url.empty() || !options.http || !options.tokens) co_return 0;
    quiet = host->quiet_devices(host->now_ms());
  }
  if (quiet.empty()) co_return 0;
  auto token = co_await options.tokens->access_token();
  if (!token) co_return 0;
  std::size_t verified = 0;
  for (const auto& device : quiet) {
    http::Request request{.method = "GET", .url = relay_status_url(options.base_url, device), .bearer = *token};
    request.timeout = relay_status_limit;
    auto answer = co_await options.http->request(std::move(request));
    // A failed request, a status outside 200 to 299 or a body without a true hostConnected leaves
    // this device quiet, and the pass goes on to the next.
    if (!answer || !host_connected(*answer)) continue;
    auto host = options.host.lock();
    if (!host) co_return verified;
    host->relay_verified(device, host->now_ms());
    LOG_DEBUG(log_target, "presence: relay-verified alive", {"device", device});
    ++verified;
  }
  if (verified > 0)
    if (auto host = options.host.lock()) refresh_views(*host, false);
  co_return verified;
}

rt::Awaitable<void> run_relay_presence(RelayPresenceOptions options) {
  for (;;) {
    co_await rt::sleep(options.clock.get(), relay_presence_period);
    if (options.host.expired()) co_return;
    (void)co_await relay_presence_pass(options);
  }
}

}  // namespace tessarin::engine::workspace
