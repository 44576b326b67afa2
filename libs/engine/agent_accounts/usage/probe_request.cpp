#include "engine/agent_accounts/usage/probe_request.hpp"

#include <charconv>
#include <ctime>

#include "base/http/errors.hpp"
#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/runtime/errors.hpp"
#include "base/text/unicode.hpp"
#include "base/time/clock.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

constexpr std::string_view log_target = "tessarin_engine::agent_accounts";

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", the RFC 2822 form with a
// zone name or numeric offset) as seconds since the epoch.
std::optional<std::int64_t> http_date_secs(std::string_view text) {
  std::tm tm{};
  const std::string copy(text);
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  std::string_view zone = text::trim_ascii(end);
  std::int64_t offset = 0;
  if (zone == "GMT" || zone == "UT" || zone == "UTC" || zone == "Z") {
    offset = 0;
  } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    int hhmm = 0;
    auto [p, ec] = std::from_chars(zone.data() + 1, zone.data() + 5, hhmm);
    if (ec != std::errc() || p != zone.data() + 5) return std::nullopt;
    offset = (hhmm / 100 * 3600 + hhmm % 100 * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

}  // namespace

std::optional<std::uint64_t> retry_after_secs(std::string_view value, std::int64_t now_ms) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
  }
  std::string_view v = text::trim_ascii(value);
  std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
  std::uint64_t secs = 0;
  if (!digits.empty()) {
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    if (ec == std::errc() && p == digits.data() + digits.size()) return secs;
  }
  if (auto at = http_date_secs(v)) {
    const std::int64_t left_ms = *at * 1000 - now_ms;
    return left_ms <= 0 ? 0 : static_cast<std::uint64_t>(left_ms / 1000);
  }
  return std::nullopt;
}

ProbeError shape_error(std::string_view provider, const json::Value& value) {
  std::string keys = "[";
  if (value.is_object())
    for (const auto& m : value.as_object().entries) keys += (keys.size() > 1 ? ", " : "") + m.key;
  keys += "]";
  LOG_WARN(log_target, "agent usage probe: unexpected response shape", {"provider", provider}, {"class", "schema"},
           {"keys", keys});
  return probe::Schema{};
}

rt::Awaitable<ProbeResult> send_probe_request(http::Client& client, http::Request request, std::string_view provider,
                                              std::string_view step) {
  request.follow_redirects = false;
  if (!request.timeout) request.timeout = probe_request_limit;
  auto response = co_await client.request(std::move(request));
  if (!response) {
    const auto& error = response.error();
    const bool connect = http::is_failure(error, http::Failure::connect_timeout) ||
                         error.message().find("onnect") != std::string::npos;
    const bool timeout = rt::is_timeout(error) || http::is_failure(error, http::Failure::connect_timeout) ||
                         http::is_failure(error, http::Failure::stalled) ||
                         error.message().find("timed out") != std::string::npos;
    ProbeError failed = probe::Network{timeout};
    LOG_WARN(log_target, "agent usage probe failed", {"provider", provider}, {"step", step},
             {"class", probe_class_name(failed)}, {"connect", connect});
    co_return std::unexpected(std::move(failed));
  }
  const long status = response->status;
  if (status < 200 || status > 299) {
    std::optional<std::uint64_t> retry;
    if (auto header = response->header("Retry-After")) retry = retry_after_secs(*header, now_ms());
    ProbeError failed = status == 401 || status == 403 ? ProbeError(probe::Unauthorized{static_cast<std::uint16_t>(status)})
                        : status == 429 ? ProbeError(probe::RateLimited{retry})
                                        : ProbeError(probe::Http{static_cast<std::uint16_t>(status), retry});
    LOG_WARN(log_target, "agent usage probe failed", {"provider", provider}, {"step", step}, {"status", status},
             {"class", probe_class_name(failed)},
             {"retry_after_s", retry ? std::to_string(*retry) : std::string("none")});
    co_return std::unexpected(std::move(failed));
  }
  auto parsed = json::parse(response->body);
  if (!parsed) {
    LOG_WARN(log_target, "agent usage probe: body is not JSON", {"provider", provider}, {"step", step},
             {"class", "schema"});
    co_return std::unexpected(ProbeError(probe::Schema{}));
  }
  co_return std::move(*parsed);
}

}  // namespace tessarin::engine::agent_accounts
