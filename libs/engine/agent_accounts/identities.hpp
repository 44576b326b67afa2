// Who a login belongs to, read offline from an agent program's credential
// document: the account key that names its slot, the e-mail or label shown,
// the plan. Readers never fail: a document that names no account gives
// nothing.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "engine/agent_accounts/slot_store.hpp"

namespace tessarin::engine::agent_accounts {

// The base URL that names the ChatGPT claims of OpenAI tokens
// ("<base>/auth", "<base>/profile").
inline constexpr std::string_view openai_claims_base = "https://api.openai.com";

// The claims of a JWT, unverified: they only name an account for display
// and matching. The payload is read as base64url without padding, else as
// standard base64 with canonical padding; nothing when neither parses as JSON.
std::optional<json::Value> jwt_claims(std::string_view token);

// "ChatGPT " and the plan type with its first character upper-cased; none
// for an absent or empty plan type.
std::optional<std::string> chatgpt_plan(const std::optional<std::string>& plan_type);

// Codex's auth.json: a ChatGPT login by its ID token's claims, else an API
// key under "api-key:" and its short hash.
std::optional<CapturedLogin> codex_identity(const json::Value& auth);

// Cursor's auth file: the "email" names the account, else the API key's
// short hash; the plan tells when the key expires ("Key expires Jan 5").
std::optional<CapturedLogin> cursor_identity(const json::Value& auth, std::int64_t now_ms);
// Whether the auth file's "apiKey" is a non-empty text that has not expired
// ("apiKeyExpiresAtMs" absent, not an integer, or after now).
bool cursor_key_usable(const json::Value& auth, std::int64_t now_ms);

// The base URL of xAI's sign-in service, which Grok logins name as their
// issuer by default.
inline constexpr std::string_view default_grok_issuer = "https://auth.x.ai";

// Grok's auth.json (entries keyed by issuer): the entry of the default
// issuer with a user id ranks first, the last of equals wins; its issuer
// is the storeKey.
std::optional<CapturedLogin> grok_identity(const json::Value& auth);

// Devin's credentials (its TOML file read as an object): the Windsurf or
// Devin API key's short hash names the account. The saved profile is kept:
// the key says nothing of the e-mail.
std::optional<CapturedLogin> devin_identity(const json::Value& credentials);

// Claude's plan from an organization type and a rate-limit tier: "Pro",
// "Max", "Team", "Enterprise", with " N×" for a tier ending "_Nx".
std::optional<std::string> claude_plan_label(const std::optional<std::string>& organization_type,
                                             const std::optional<std::string>& rate_limit_tier);

// The text split at "-", "_" and spaces, empty words dropped, each word's
// first ASCII letter upper-cased, joined with one space.
std::string title_case_words(std::string_view text);

}  // namespace tessarin::engine::agent_accounts
