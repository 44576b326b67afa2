#include "engine/agent_accounts/identities.hpp"

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <limits>
#include <variant>

#include "base/bytes/base64.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::agent_accounts {

std::optional<json::Value> jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  std::optional<std::string> bytes;
  if (payload.find_first_of("+/=") == std::string_view::npos) bytes = bytes::base64url_decode(payload);
  if (!bytes) bytes = bytes::base64_decode_canonical(payload);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> chatgpt_plan(const std::optional<std::string>& plan_type) {
  if (!plan_type || plan_type->empty()) return std::nullopt;
  std::string plan = *plan_type;
  // Upper-case the first character when it is an ASCII letter; others stay.
  if (plan[0] >= 'a' && plan[0] <= 'z') plan[0] = static_cast<char>(plan[0] - 'a' + 'A');
  return "ChatGPT " + plan;
}

namespace {

// The last four Unicode characters of a key (the whole key when shorter).
std::string last_four(std::string_view key) {
  std::size_t start = key.size();
  for (int n = 0; n < 4 && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++n;
  }
  return std::string(key.substr(start));
}

}  // namespace

std::string title_case_words(std::string_view text) {
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (char c : text) {
    if (c == '-' || c == '_' || c == ' ') flush();
    else word += c;
  }
  flush();
  return out;
}

std::optional<CapturedLogin> codex_identity(const json::Value& auth) {
  const auto* tokens = json::object_member(auth, "tokens");
  if (auto id_token = json::nonempty_string_member_copy(tokens, "id_token")) {
    const json::Value empty = json::Object{};
    auto claims = jwt_claims(*id_token).value_or(empty);
    if (!claims.is_object()) claims = empty;
    const auto* auth_claim = json::object_member(claims, std::string(openai_claims_base) + "/auth");
    auto email = json::nonempty_string_member_copy(&claims, "email");
    if (!email) return std::nullopt;
    auto account_id = json::nonempty_string_member_copy(auth_claim, "chatgpt_account_id");
    auto user_id = json::nonempty_string_member_copy(auth_claim, "chatgpt_user_id").or_else([&] { return json::nonempty_string_member_copy(auth_claim, "user_id"); });
    std::string key = account_id ? (user_id ? *user_id + "::" + *account_id : *account_id) : *email;
    return CapturedLogin{.account_key = std::move(key),
                         .profile = {.email = *email,
                                     .display_name = json::nonempty_string_member_copy(&claims, "name"),
                                     .plan = chatgpt_plan(json::nonempty_string_member_copy(auth_claim, "chatgpt_plan_type")),
                                     .auth_kind = AuthKind::OAuth},
                         .credentials = auth};
  }
  if (auto key = json::nonempty_string_member_copy(&auth, "OPENAI_API_KEY")) {
    return CapturedLogin{.account_key = "api-key:" + short_hash(*key),
                         .profile = {.email = "API key ·…" + last_four(*key),
                                     .plan = std::string("API key"),
                                     .auth_kind = AuthKind::ApiKey},
                         .credentials = auth};
  }
  return std::nullopt;
}

namespace {

// "apiKeyExpiresAtMs" as a whole number; a value of 2^63 or more counts as
// never expiring.
enum class KeyExpiry { absent, never };
std::variant<KeyExpiry, std::int64_t> cursor_expiry(const json::Value& auth) {
  const auto* at = auth.find("apiKeyExpiresAtMs");
  if (!at) return KeyExpiry::absent;
  if (at->kind() == json::Kind::Int) return at->as_int();
  if (at->kind() == json::Kind::UInt) {
    if (at->as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return KeyExpiry::never;
    return static_cast<std::int64_t>(at->as_uint());
  }
  return KeyExpiry::absent;
}

std::string month_day_utc(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char month[8] = {};
  std::strftime(month, sizeof month, "%b", &tm);
  return std::string(month) + " " + std::to_string(tm.tm_mday);
}

}  // namespace

bool cursor_key_usable(const json::Value& auth, std::int64_t now_ms) {
  if (!json::nonempty_string_member_copy(&auth, "apiKey")) return false;
  const auto expiry = cursor_expiry(auth);
  if (const auto* at = std::get_if<std::int64_t>(&expiry)) return *at > now_ms;
  return true;
}

std::optional<CapturedLogin> cursor_identity(const json::Value& auth, std::int64_t now_ms) {
  auto key = json::nonempty_string_member_copy(&auth, "apiKey");
  if (!key) return std::nullopt;
  auto email = json::nonempty_string_member_copy(&auth, "email");
  std::optional<std::string> plan;
  const auto expiry = cursor_expiry(auth);
  if (const auto* at = std::get_if<std::int64_t>(&expiry))
    plan = *at < now_ms ? std::string("Key expired") : "Key expires " + month_day_utc(*at);
  return CapturedLogin{.account_key = email ? *email : "api-key:" + short_hash(*key),
                       .profile = {.email = email ? *email : "API key ·…" + last_four(*key),
                                   .display_name = std::nullopt,
                                   .organization = std::nullopt,
                                   .plan = std::move(plan),
                                   .auth_kind = AuthKind::OAuth},
                       .store_key = std::nullopt,
                       .credentials = auth,
                       .claude_config = std::nullopt};
}

std::optional<CapturedLogin> devin_identity(const json::Value& credentials) {
  auto key = json::nonempty_string_member_copy(&credentials, "windsurf_api_key").or_else([&] { return json::nonempty_string_member_copy(&credentials, "devin_api_key"); });
  if (!key) return std::nullopt;
  return CapturedLogin{.account_key = "api-key:" + short_hash(*key),
                       .profile = {.email = "Devin account ·…" + last_four(*key),
                                   .display_name = std::nullopt,
                                   .organization = std::nullopt,
                                   .plan = std::nullopt,
                                   .auth_kind = AuthKind::OAuth},
                       .store_key = std::nullopt,
                       .credentials = credentials,
                       .claude_config = std::nullopt,
                       .replace_profile = false};
}

namespace {

std::optional<std::string> first_text(const json::Value& v, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto t = json::nonempty_string_member_copy(&v, key)) return t;
  return std::nullopt;
}

std::optional<std::string> grok_plan(std::optional<std::string> tier) {
  if (!tier) return std::nullopt;
  std::string_view rest = *tier;
  if (rest.size() > 17 && rest.starts_with("SUBSCRIPTION_TIER_")) rest.remove_prefix(18);
  else if (rest.size() > 4 && rest.starts_with("TIER_")) rest.remove_prefix(5);
  const std::string lower = text::ascii_lower(rest);
  if (lower.empty() || lower == "unspecified" || lower == "none" || lower == "free") return std::nullopt;
  auto out = title_case_words(lower);
  for (std::size_t at; (at = out.find("Super Grok")) != std::string::npos;) out.replace(at, 10, "SuperGrok");
  return out;
}

}  // namespace

std::optional<CapturedLogin> grok_identity(const json::Value& auth) {
  if (!auth.is_object()) return std::nullopt;
  const json::Member* chosen = nullptr;
  int best = -1;
  for (const auto& entry : auth.as_object().entries) {
    if (!entry.value.is_object() || !json::nonempty_string_member_copy(&entry.value, "key")) continue;
    const auto issuer = json::nonempty_string_member_copy(&entry.value, "oidc_issuer").value_or(entry.key);
    const int rank = (issuer.starts_with(default_grok_issuer) ? 2 : 0) +
                     (first_text(entry.value, {"user_id", "principal_id", "email"}) ? 1 : 0);
    if (rank >= best) {
      best = rank;
      chosen = &entry;
    }
  }
  if (!chosen) return std::nullopt;
  const auto& v = chosen->value;
  const auto user = first_text(v, {"user_id", "principal_id", "email"});
  std::optional<std::string> name;
  for (auto part : {json::nonempty_string_member_copy(&v, "first_name"), json::nonempty_string_member_copy(&v, "last_name")})
    if (part) name = name ? *name + " " + *part : *part;
  return CapturedLogin{.account_key = user ? *user : "oidc:" + chosen->key,
                       .profile = {.email = json::nonempty_string_member_copy(&v, "email").or_else([&] { return first_text(v, {"user_id", "principal_id"}); }).value_or("Grok account"),
                                   .display_name = std::move(name),
                                   .organization = first_text(v, {"organization_name", "team_name"}),
                                   .plan = grok_plan(json::nonempty_string_member_copy(&v, "subscription_tier")),
                                   .auth_kind = AuthKind::OAuth},
                       .store_key = chosen->key,
                       .credentials = v,
                       .claude_config = std::nullopt};
}

std::optional<std::string> claude_plan_label(const std::optional<std::string>& organization_type,
                                             const std::optional<std::string>& rate_limit_tier) {
  if (!organization_type) return std::nullopt;
  std::string base;
  if (*organization_type == "claude_pro") base = "Pro";
  else if (*organization_type == "claude_max") base = "Max";
  else if (*organization_type == "claude_team") base = "Team";
  else if (*organization_type == "claude_enterprise") base = "Enterprise";
  else return std::nullopt;
  if (rate_limit_tier && rate_limit_tier->ends_with('x')) {
    const std::string_view tier(*rate_limit_tier);
    std::size_t end = tier.size() - 1, start = end;
    while (start > 0 && tier[start - 1] >= '0' && tier[start - 1] <= '9') --start;
    if (start < end && start > 0 && tier[start - 1] == '_')
      return base + " " + std::string(tier.substr(start, end - start)) + "\u00d7";
  }
  return base;
}

}  // namespace tessarin::engine::agent_accounts
