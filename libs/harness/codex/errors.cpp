/*
 * Turns a Codex error object into the text shown to the user and, for limits, into an event
 * carrying the reset instant. Both outputs first read a kind and an HTTP status from the object
 * and then map these to a class, so text and event agree on what is a limit. Both take the reset
 * from the same snapshot: the text shows it as a duration from the caller's "now", the event keeps
 * it as a point in time.
 */
#include "harness/codex/errors.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/json/members.hpp"
#include "base/json/text.hpp"
#include "base/text/unicode.hpp"
#include "base/json/members.hpp"

namespace tessarin::harness::codex {

namespace {

constexpr std::string_view credentials_text =
    "Codex's credentials were rejected. Run codex login (or check the API key for your model provider), then send again.";

// Adding 59 seconds first rounds up to whole minutes: 61 becomes 120 and prints "2m", while 0
// becomes 59 and prints "under a minute".
std::string remaining_text(std::int64_t remaining) {
  const std::int64_t r = remaining + 59;
  const std::int64_t days = r / 86400;
  const std::int64_t hours = (r / 3600) % 24;
  const std::int64_t minutes = (r / 60) % 60;
  // 86340 is 23h 59m, the last value that rounds to less than a day; 86341 becomes 86400 and
  // prints "1d". From a day on, minutes are dropped.
  if (remaining > 86340) return hours == 0 ? fmt::format("{}d", days) : fmt::format("{}d {}h", days, hours);
  if (hours != 0 && minutes != 0) return fmt::format("{}h {}m", hours, minutes);
  if (hours != 0) return fmt::format("{}h", hours);
  if (minutes != 0) return fmt::format("{}m", minutes);
  return "under a minute";
}

}  // namespace

// The field comes as a plain string or as an object whose first key is the kind, so
// {"k":{"httpStatusCode":429}} gives kind "k" and status 429. A missing field, an empty object or
// another type leaves both members empty.
CodexErrorInfo codex_error_info(const json::Value& error) {
  CodexErrorInfo info;
  const auto* raw = error.find("codexErrorInfo");
  if (raw == nullptr) return info;
  if (raw->is_string()) {
    info.kind = raw->as_string();
  } else if (raw->is_object() && !raw->as_object().empty()) {
    const auto& first = raw->as_object().entries.front();
    info.kind = first.key;
    if (first.value.is_object()) info.http_status = json::uint_of(first.value.find("httpStatusCode"));
  }
  return info;
}

// The order decides when kind and status disagree: a 401 wins over "usageLimitExceeded", and
// "usageLimitExceeded" wins over a 429. An empty optional equals none of these values, so an empty
// info ends as Other.
CodexErrorClass classify_codex_error(const CodexErrorInfo& info) {
  if (info.kind == "unauthorized") return CodexErrorClass::Credentials;
  if (info.http_status == 401u) return CodexErrorClass::Credentials;
  if (info.kind == "usageLimitExceeded") return CodexErrorClass::UsageLimit;
  if (info.kind == "rateLimitExceeded" || info.http_status == 429u) return CodexErrorClass::RateLimit;
  return CodexErrorClass::Other;
}

std::optional<std::int64_t> limit_reset_at(const json::Value* rate_limits) {
  if (rate_limits == nullptr) return std::nullopt;
  std::optional<std::int64_t> latest;
  for (auto name : {"primary", "secondary"}) {
    const auto* window = rate_limits->find(name);
    if (window == nullptr || !window->is_object()) continue;
    const auto* used = window->find("usedPercent");
    // A window with quota left does not block, so its reset is ignored.
    if (used == nullptr || !used->is_number() || used->to_double() < 100.0) continue;
    auto resets = json::int_of(window->find("resetsAt"));
    if (!resets) continue;
    // With both windows used up, work can resume when the later one resets: 1000 and 5000 give
    // 5000.
    latest = latest ? std::max(*latest, *resets) : *resets;
  }
  return latest;
}

std::string codex_error_text(const json::Value& error, const json::Value* rate_limits, std::int64_t now_s) {
  const auto cls = classify_codex_error(codex_error_info(error));
  if (cls == CodexErrorClass::Credentials) return std::string(credentials_text);
  // The first non-empty text wins: trimmed details, then the message, then the whole object as
  // JSON, so the user sees something even for an unknown shape.
  std::string base(text::trim(json::string_member_or_empty(error, "additionalDetails")));
  if (base.empty()) base = json::string_member_or_empty(error, "message");
  if (base.empty()) base = json::write(error);
  if (cls == CodexErrorClass::Other) return base;
  std::string_view title = cls == CodexErrorClass::UsageLimit ? "Codex usage limit reached" : "Codex rate limit reached";
  if (auto reset = limit_reset_at(rate_limits)) {
    // A reset already past counts as 0 and reads "under a minute". With now 1000 and reset 4600,
    // 3600 seconds remain and the text says "1h".
    auto remaining = std::max<std::int64_t>(0, *reset - std::max<std::int64_t>(0, now_s));
    return fmt::format("{} \u2014 it resets in {}.", title, remaining_text(remaining));
  }
  return fmt::format("{}. {}", title, base);
}

std::optional<doc::AgentEvent> limit_reached(const json::Value& error, const json::Value* rate_limits) {
  const auto cls = classify_codex_error(codex_error_info(error));
  if (cls != CodexErrorClass::UsageLimit && cls != CodexErrorClass::RateLimit) return std::nullopt;
  doc::event::LimitReached event;
  if (auto reset = limit_reset_at(rate_limits)) {
    // Seconds far outside the calendar have no instant.
    constexpr std::int64_t limit = 253402300799;  // 9999-12-31T23:59:59Z
    // A reset outside this range leaves resets_at unset, but the event is still returned, so the
    // limit itself is not lost.
    if (*reset >= -62135596800 && *reset <= limit)
      event.resets_at = doc::UtcTime{Timestamp(std::chrono::seconds(*reset))};
  }
  return doc::AgentEvent(std::move(event));
}

std::int64_t wall_seconds(const rt::Clock& clock) { return std::max<std::int64_t>(0, clock.wall_ms() / 1000); }

}  // namespace tessarin::harness::codex
