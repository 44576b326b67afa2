#include "engine/agent_accounts/usage/grok_refresh.hpp"

#include <limits>

#include "base/json/members.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/provider_endpoints.hpp"
#include "engine/agent_accounts/sign_in/loopback_callback.hpp"
#include "engine/agent_accounts/usage/probe_request.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

constexpr std::string_view log_target = "tessarin_engine::agent_accounts";
constexpr std::int64_t default_lifetime_s = 3600;
// Further out than this the expiry would leave the years RFC 3339 writes.
constexpr std::int64_t longest_lifetime_s = 100LL * 365 * 24 * 3600;

std::int64_t lifetime_s(const json::Value* expires_in) {
  std::int64_t secs = default_lifetime_s;
  if (expires_in && expires_in->kind() == json::Kind::Int) secs = expires_in->as_int();
  else if (expires_in && expires_in->kind() == json::Kind::UInt &&
           expires_in->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    secs = static_cast<std::int64_t>(expires_in->as_uint());
  return std::clamp(secs, -longest_lifetime_s, longest_lifetime_s);
}

}  // namespace

std::string grok_expiry_text(std::int64_t ms) {
  auto text = format_rfc3339_ms(ms);
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

rt::Awaitable<std::expected<std::string, ProbeError>> refresh_grok_slot(AgentAccounts& accounts, const Slot& slot) {
  const auto& c = slot.credentials;
  const auto refresh_token = json::string_member_copy(c, "refresh_token");
  const auto client_id = json::string_member_copy(c, "oidc_client_id");
  if (!refresh_token || !client_id)
    co_return std::unexpected(ProbeError(probe::NoCredentials{probe::NoCredentialsReason::Missing}));
  const auto issuer_text = json::string_member_copy(c, "oidc_issuer").value_or(accounts.endpoints().grok_issuer_url);
  auto issuer = trusted_endpoint(issuer_text, std::span<const std::string_view>(xai_domains),
                                 accounts.endpoints().allow_loopback_http);
  if (!issuer) co_return std::unexpected(ProbeError(probe::UntrustedEndpoint{}));
  std::string base(issuer->buffer());
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request request;
  request.method = "POST";
  request.url = base + "/oauth2/token";
  request.headers = {"Content-Type: application/x-www-form-urlencoded"};
  request.body = "grant_type=refresh_token&refresh_token=" + percent_encode_component(*refresh_token) +
                 "&client_id=" + percent_encode_component(*client_id);
  auto answer = co_await send_probe_request(accounts.http(), std::move(request), "grok", "refresh");
  if (!answer) {
    if (const auto* http_error = std::get_if<probe::Http>(&answer.error()); http_error && http_error->status == 400)
      co_return std::unexpected(ProbeError(probe::Unauthorized{400}));
    co_return std::unexpected(std::move(answer.error()));
  }
  const auto access = json::string_member_copy(*answer, "access_token");
  if (!access) co_return std::unexpected(shape_error("grok", *answer));
  const std::int64_t now = now_ms();
  Slot updated = slot;
  if (!updated.credentials.is_object()) updated.credentials = json::Object{};
  auto& fields = updated.credentials.as_object();
  fields.set("key", *access);
  if (auto new_refresh = json::string_member_copy(*answer, "refresh_token")) fields.set("refresh_token", *new_refresh);
  fields.set("expires_at", grok_expiry_text(now + lifetime_s(answer->find("expires_in")) * 1000));
  updated.saved_at = now;
  auto save = [&] { return save_slot(accounts.locations().data_dir, updated); };
  auto saving = rt::run_blocking(save);
  auto written = co_await std::move(saving);
  if (!written)
    LOG_WARN(log_target, "refreshed grok slot write failed", {"slot", slot.id}, {"error", written.error().message()});
  co_return *access;
}

}  // namespace tessarin::engine::agent_accounts
