#include "engine/agent_accounts/antigravity_login.hpp"

#include "engine/agent_accounts/slot_store.hpp"
#include "harness/acp/antigravity_signin.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

std::optional<std::filesystem::path> token_file(const std::filesystem::path& folder, std::string_view method) {
  if (method == "oauth-personal") return folder / "acp_token.json";
  if (method == "oauth-business") return folder / "acp_business_token.json";
  return std::nullopt;
}

struct EntryLooks {
  std::string_view method;
  std::string_view display_name;
  std::optional<std::string_view> plan;
  AuthKind auth_kind;
};
constexpr EntryLooks looks_by_method[] = {
    {"oauth-personal", "Google account", std::nullopt, AuthKind::OAuth},
    {"oauth-business", "Google account", "Gemini Enterprise", AuthKind::OAuth},
    {"gemini-api-key", "Gemini API key", std::nullopt, AuthKind::ApiKey},
    {"agent-platform", "Google Cloud", "Agent Platform", AuthKind::ApiKey},
};

}  // namespace

std::optional<std::string> antigravity_login_method(const std::filesystem::path& gemini_home) {
  const auto folder = gemini_home / "antigravity-acp";
  std::string method = "oauth-personal";
  if (auto settings = harness::acp::read_antigravity_auth_settings(folder / "settings.json"); settings && *settings)
    method = (*settings)->method_id;
  const auto token = token_file(folder, method);
  if (!token) return method;
  std::error_code ec;
  // A symbolic link to a regular file counts.
  if (!std::filesystem::is_regular_file(*token, ec)) return std::nullopt;
  return method;
}

api::AgentAccount antigravity_entry(const std::string& method) {
  api::AgentAccount entry{.id = slot_id(HarnessKind::Antigravity, method),
                          .harness = HarnessKind::Antigravity,
                          .email = std::nullopt,
                          .plan_label = std::nullopt,
                          .active = true,
                          .usage_windows = {},
                          .usage_fetched_at = std::nullopt,
                          .usage_error = std::nullopt,
                          .display_name = method,
                          .organization = std::nullopt,
                          .auth_kind = AuthKind::OAuth,
                          .switchable = false,
                          .saved_at = std::nullopt,
                          .provider = std::nullopt};
  for (const auto& looks : looks_by_method) {
    if (looks.method != method) continue;
    entry.display_name = std::string(looks.display_name);
    if (looks.plan) entry.plan_label = std::string(*looks.plan);
    entry.auth_kind = looks.auth_kind;
  }
  return entry;
}

}  // namespace tessarin::engine::agent_accounts
