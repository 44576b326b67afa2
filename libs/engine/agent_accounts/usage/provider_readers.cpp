#include "engine/agent_accounts/usage/provider_readers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/json/members.hpp"
#include "base/json/text.hpp"
#include "base/text/unicode.hpp"
#include "base/time/rfc3339.hpp"
#include "engine/agent_accounts/agent_accounts.hpp"
#include "engine/agent_accounts/usage/probe_request.hpp"
#include "proto/usage_windows.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

// Devin's status request names an editor client; these are the values its
// own command-line client sends.
constexpr std::string_view devin_client_name = "devin-cli";
constexpr std::string_view devin_client_version = "3000.11.3";

// A number member, or a text member that is wholly a floating-point number
// with an optional sign.
std::optional<double> loose_number(const json::Value* object, std::string_view key) {
  if (auto n = json::number_member(object, key)) return n;
  const std::string* member_text = json::string_member(object, key);
  if (!member_text) return std::nullopt;
  std::string_view text = *member_text;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

api::AgentUsageWindow window(std::string label, double used, std::optional<Timestamp> resets_at) {
  return {.label = std::move(label),
          .used_fraction = static_cast<float>(used),
          .resets_at = resets_at ? std::optional(format_rfc3339(*resets_at)) : std::nullopt};
}

std::optional<Timestamp> timestamp_of(const json::Value* v) { return proto::json_timestamp(v); }

std::optional<Timestamp> seconds_timestamp(std::int64_t seconds) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > limit || seconds < -limit) return std::nullopt;
  return Timestamp(std::chrono::seconds(seconds));
}

std::optional<Timestamp> millis_timestamp(std::int64_t ms) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > limit || ms < -limit) return std::nullopt;
  return Timestamp(std::chrono::milliseconds(ms));
}

// "YYYY-MM-DD" as midnight UTC of that day.
std::optional<Timestamp> calendar_date(const std::string* text) {
  if (!text || text->size() != 10 || (*text)[4] != '-' || (*text)[7] != '-') return std::nullopt;
  auto part = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int out = 0;
    auto [end, ec] = std::from_chars(text->data() + at, text->data() + at + n, out);
    if (ec != std::errc() || end != text->data() + at + n) return std::nullopt;
    return out;
  };
  auto y = part(0, 4), m = part(5, 2), d = part(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  return Timestamp(std::chrono::sys_days(date));
}

std::vector<std::string_view> split_underscores(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find('_');
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// A tier such as "TEAMS_ULTIMATE" as "Teams Ultimate": empty pieces
// dropped, each piece's first character kept and the rest lowered.
std::string tier_words(std::string_view tier) {
  std::string out;
  for (auto piece : split_underscores(tier)) {
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece.front();
    out += text::ascii_lower(piece.substr(1));
  }
  return out;
}

std::optional<std::string> devin_plan(const json::Value* info) {
  constexpr std::string_view prefix = "TEAMS_TIER_";
  const auto tier = json::string_member_copy(info, "teamsTier");
  std::optional<std::string> label;
  if (tier && tier->starts_with(prefix) && *tier != prefix && *tier != "TEAMS_TIER_UNSPECIFIED")
    label = tier_words(std::string_view(*tier).substr(prefix.size()));
  else
    label = json::string_member_copy(info, "planName");
  if (!label) return std::nullopt;
  if (label->starts_with("Devin")) return label;
  return "Devin " + *label;
}

std::string copilot_plan(const std::string& plan) {
  if (plan == "individual") return "Copilot Pro";
  if (plan == "individual_pro") return "Copilot Pro+";
  std::string out;
  bool first = true;
  for (auto piece : split_underscores(plan)) {
    if (!first) out += ' ';
    first = false;
    out += text::upper_first(piece);
  }
  return "Copilot " + out;
}

std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

std::optional<UsageSnapshot> grok_usage_from(const json::Value& answer) {
  const auto* config = json::object_member(&answer, "config");
  std::optional<double> percent;
  if (const auto* products = json::member(config, "productUsage"); products && products->is_array())
    for (const auto& product : products->as_array()) {
      if (!product.is_object() || json::string_member_or_empty(product, "product") != "GrokBuild") continue;
      if ((percent = json::number_member(product, "usagePercent"))) break;
    }
  if (!percent) percent = json::number_member(config, "creditUsagePercent");
  if (!percent) return std::nullopt;
  const auto* period = json::object_member(config, "currentPeriod");
  const auto type = json::string_member_copy(period, "type");
  std::string label = "Period";
  if (type == "USAGE_PERIOD_TYPE_MONTHLY") label = "Month";
  else if (type == "USAGE_PERIOD_TYPE_WEEKLY") label = "Week";
  else if (type == "USAGE_PERIOD_TYPE_DAILY") label = "Day";
  const auto resets = period && period->find("end") ? timestamp_of(period->find("end"))
                                                    : timestamp_of(json::member(config, "billingPeriodEnd"));
  return UsageSnapshot{.windows = {window(std::move(label), *percent / 100, resets)}, .plan_label = std::nullopt};
}

std::optional<UsageSnapshot> cursor_usage_from(const json::Value& answer) {
  const auto* plan = json::object_member(&answer, "planUsage");
  const auto limit = json::number_member(plan, "limit");
  if (!limit || !(*limit > 0)) return std::nullopt;
  const double spend = json::number_member(plan, "totalSpend").value_or(0);
  std::optional<Timestamp> resets;
  if (const auto* end = json::member(&answer, "billingCycleEnd")) {
    std::optional<std::int64_t> ms = json::int_member(answer, "billingCycleEnd");
    if (!ms && end->is_string()) {
      std::string_view text = end->as_string();
      if (text.starts_with('+')) text.remove_prefix(1);
      std::int64_t value = 0;
      auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (!text.empty() && ec == std::errc() && stop == text.data() + text.size()) ms = value;
    }
    if (ms) resets = millis_timestamp(*ms);
  }
  return UsageSnapshot{.windows = {window("Month", spend / *limit, resets)}, .plan_label = std::nullopt};
}

std::optional<DevinUsage> devin_usage_from(const json::Value& answer) {
  const auto* status = json::object_member(&answer, "userStatus");
  DevinUsage out;
  out.email = json::string_member_copy(status, "email");
  out.display_name = json::string_member_copy(status, "name");
  if (!out.display_name) out.display_name = json::string_member_copy(status, "displayName");
  const auto* plan_status = json::object_member(status, "planStatus");
  struct Quota {
    std::string_view remaining;
    std::string_view reset;
    std::string_view label;
  };
  for (const Quota quota : {Quota{"dailyQuotaRemainingPercent", "dailyQuotaResetAtUnix", "Day"},
                            Quota{"weeklyQuotaRemainingPercent", "weeklyQuotaResetAtUnix", "Week"}}) {
    const auto remaining = loose_number(plan_status, quota.remaining);
    if (!remaining) continue;
    std::optional<Timestamp> resets;
    if (auto at = loose_number(plan_status, quota.reset); at && std::isfinite(*at)) {
      // Whole seconds; beyond the 64-bit range saturates, and a date no
      // Timestamp holds gives none.
      const double whole = std::trunc(*at);
      const std::int64_t secs = whole >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                : whole <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                                   : static_cast<std::int64_t>(whole);
      resets = seconds_timestamp(secs);
    }
    out.snapshot.windows.push_back(window(std::string(quota.label), clamp01((100 - *remaining) / 100), resets));
  }
  out.snapshot.plan_label = devin_plan(json::object_member(status, "planInfo"));
  if (!out.email && out.snapshot.windows.empty()) return std::nullopt;
  return out;
}

std::optional<UsageSnapshot> nous_usage_from(const json::Value& answer) {
  const auto* subscription = json::object_member(&answer, "subscription");
  if (!json::member(&answer, "user") && !subscription) return std::nullopt;
  UsageSnapshot out;
  if (auto plan = json::string_member_copy(subscription, "plan")) out.plan_label = "Nous " + text::upper_first(*plan);
  const auto monthly = loose_number(subscription, "monthly_credits");
  const auto remaining = loose_number(subscription, "credits_remaining");
  if (monthly && remaining && *monthly > 0)
    out.windows.push_back(
        window("Month", clamp01(1 - *remaining / *monthly), timestamp_of(json::member(subscription, "current_period_end"))));
  return out;
}

std::optional<UsageSnapshot> copilot_usage_from(const json::Value& answer) {
  std::optional<Timestamp> resets = timestamp_of(json::member(&answer, "quota_reset_date_utc"));
  if (!resets) resets = calendar_date(json::string_member(answer, "quota_reset_date"));
  if (!resets) resets = calendar_date(json::string_member(answer, "limited_user_reset_date"));
  UsageSnapshot out;
  if (const auto* snapshots = json::object_member(&answer, "quota_snapshots")) {
    for (auto [key, label] : {std::pair{"premium_interactions", "Premium"}, std::pair{"chat", "Chat"},
                              std::pair{"completions", "Completions"}}) {
      const auto* quota = snapshots->find(key);
      if (!quota) continue;
      if (!quota->is_object()) return std::nullopt;
      if (json::bool_member(*quota, "unlimited").value_or(false)) continue;
      double used = 0;
      if (auto percent = loose_number(quota, "percent_remaining")) {
        used = (100 - *percent) / 100;
      } else {
        const auto entitlement = loose_number(quota, "entitlement");
        const auto remaining = loose_number(quota, "remaining");
        if (!entitlement || !remaining) return std::nullopt;
        if (*entitlement <= 0) continue;
        used = 1 - *remaining / *entitlement;
      }
      out.windows.push_back(window(label, clamp01(used), resets));
    }
  } else if (const auto* monthly = json::object_member(&answer, "monthly_quotas")) {
    if (const auto* left = json::object_member(&answer, "limited_user_quotas"))
      for (auto [key, label] : {std::pair{"chat", "Chat"}, std::pair{"completions", "Completions"}}) {
        const auto m = loose_number(monthly, key);
        const auto r = loose_number(left, key);
        if (m && r && *m > 0) out.windows.push_back(window(label, clamp01(1 - *r / *m), resets));
      }
  }
  if (auto plan = json::string_member_copy(answer, "copilot_plan")) out.plan_label = copilot_plan(*plan);
  if (!out.plan_label && out.windows.empty()) return std::nullopt;
  return out;
}

rt::Awaitable<UsageOutcome> probe_grok_usage(AgentAccounts& accounts, std::string access_token) {
  http::Request request;
  request.url = accounts.endpoints().grok_billing_url;
  request.bearer = std::move(access_token);
  request.headers = {"X-XAI-Token-Auth: xai-grok-cli"};
  auto answer = co_await send_probe_request(accounts.http(), std::move(request), "grok", "usage");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto usage = grok_usage_from(*answer);
  if (!usage) co_return std::unexpected(shape_error("grok", *answer));
  co_return std::move(*usage);
}

rt::Awaitable<UsageOutcome> probe_cursor_usage(AgentAccounts& accounts, std::string api_key, std::string base) {
  base = trimmed_base(std::move(base));
  http::Request exchange;
  exchange.method = "POST";
  exchange.url = base + "/auth/exchange_user_api_key";
  exchange.bearer = std::move(api_key);
  exchange.headers = {"Content-Type: application/json"};
  exchange.body = "{}";
  auto exchanged = co_await send_probe_request(accounts.http(), std::move(exchange), "cursor", "exchange");
  if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
  auto access = json::string_member_copy(*exchanged, "accessToken");
  if (!access) co_return std::unexpected(shape_error("cursor", *exchanged));
  http::Request usage;
  usage.method = "POST";
  usage.url = base + "/aiserver.v1.DashboardService/GetCurrentPeriodUsage";
  usage.bearer = std::move(*access);
  usage.headers = {"Connect-Protocol-Version: 1", "Content-Type: application/json"};
  usage.body = "{}";
  auto answer = co_await send_probe_request(accounts.http(), std::move(usage), "cursor", "usage");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto read = cursor_usage_from(*answer);
  if (!read) co_return std::unexpected(shape_error("cursor", *answer));
  co_return std::move(*read);
}

rt::Awaitable<DevinOutcome> probe_devin_usage(AgentAccounts& accounts, std::string api_key, std::string base) {
  json::Object metadata;
  metadata.set("apiKey", std::move(api_key));
  metadata.set("ideName", std::string(devin_client_name));
  metadata.set("ideVersion", std::string(devin_client_version));
  metadata.set("extensionName", std::string(devin_client_name));
  metadata.set("extensionVersion", std::string(devin_client_version));
  metadata.set("locale", "en_US");
  metadata.set("os", "linux");
  metadata.set("sessionId", "tessarin-accounts");
  metadata.set("requestId", "1");
  json::Object body;
  body.set("metadata", std::move(metadata));
  http::Request request;
  request.method = "POST";
  request.url = trimmed_base(std::move(base)) + "/exa.seat_management_pb.SeatManagementService/GetUserStatus";
  request.headers = {"Connect-Protocol-Version: 1", "Content-Type: application/json"};
  request.body = json::write(json::Value(std::move(body)));
  auto answer = co_await send_probe_request(accounts.http(), std::move(request), "devin", "usage");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto read = devin_usage_from(*answer);
  if (!read) co_return std::unexpected(shape_error("devin", *answer));
  co_return std::move(*read);
}

rt::Awaitable<UsageOutcome> probe_nous_usage(AgentAccounts& accounts, std::string access_token, std::string base) {
  http::Request request;
  request.url = trimmed_base(std::move(base)) + "/api/oauth/account";
  request.bearer = std::move(access_token);
  request.headers = {"Accept: application/json"};
  auto answer = co_await send_probe_request(accounts.http(), std::move(request), "nous", "usage");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto read = nous_usage_from(*answer);
  if (!read) co_return std::unexpected(shape_error("nous", *answer));
  co_return std::move(*read);
}

rt::Awaitable<UsageOutcome> probe_copilot_usage(AgentAccounts& accounts, std::string github_token, std::string base) {
  http::Request request;
  request.url = trimmed_base(std::move(base)) + "/copilot_internal/user";
  // GitHub's own token scheme rather than a bearer.
  request.headers = {"Authorization: token " + github_token, "Accept: application/json", "User-Agent: tessarin"};
  auto answer = co_await send_probe_request(accounts.http(), std::move(request), "copilot", "usage");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto read = copilot_usage_from(*answer);
  if (!read) co_return std::unexpected(shape_error("copilot", *answer));
  co_return std::move(*read);
}

}  // namespace tessarin::engine::agent_accounts
