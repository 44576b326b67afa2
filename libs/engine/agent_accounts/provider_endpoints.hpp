// The providers' web addresses the accounts service talks to, and the check
// every address a login names must pass before a token goes there.
//
// `ProviderEndpoints` is filled once when the service opens; tests put a
// loopback fake in every field and turn `allow_loopback_http` on, which no
// setting of the engine itself does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "base/env/environment.hpp"

namespace tessarin::engine::agent_accounts {

struct ProviderEndpoints {
  std::string claude_usage_url = "https://api.anthropic.com/api/oauth/usage";
  std::string claude_profile_url = "https://api.anthropic.com/api/oauth/profile";
  std::string chatgpt_usage_url = "https://chatgpt.com/backend-api/wham/usage";
  std::string github_api_url = "https://api.github.com";
  // Grok's command-line proxy, whose billing answer carries the plan's
  // used share, and xAI's sign-in service that issues Grok's tokens.
  std::string grok_billing_url = "https://cli-chat-proxy.grok.com/v1/billing?format=credits";
  std::string grok_issuer_url = "https://auth.x.ai";
  // The Nous Research portal of Hermes' Nous logins, and the servers a
  // Cursor or Devin login uses when its credentials name none.
  std::string nous_portal_url = "https://portal.nousresearch.com";
  std::string cursor_backend_url = "https://api2.cursor.sh";
  std::string devin_server_url = "https://server.codeium.com";
  // Claude Code's sign-in: its public client id, the authorize pages of the
  // loopback and the pasted-code ways, the page that shows the code to
  // paste, the page the browser lands on after a loopback sign-in, and the
  // token endpoints of the two ways.
  std::string claude_client_id = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
  std::string claude_authorize_url = "https://claude.com/cai/oauth/authorize";
  std::string claude_paste_authorize_url = "https://claude.ai/oauth/authorize";
  std::string claude_code_page_url = "https://console.anthropic.com/oauth/code/callback";
  std::string claude_success_url = "https://platform.claude.com/oauth/code/success?app=claude-code";
  std::string claude_sign_in_token_url = "https://platform.claude.com/v1/oauth/token";
  std::string claude_token_url = "https://console.anthropic.com/v1/oauth/token";
  // The ChatGPT sign-in of OpenCode and Pi: the OpenAI sign-in host, the
  // public client id of its command-line client, and the loopback port its
  // redirect must use.
  std::string openai_auth_url = "https://auth.openai.com";
  std::string chatgpt_client_id = "app_EMoamEEZ73f0CkXaXp7hrann";
  std::uint16_t chatgpt_callback_port = 1455;
  // GitHub's web origin and the public client id the Copilot device code
  // is asked for.
  std::string github_web_url = "https://github.com";
  std::string github_client_id = "Iv1.b507a08c87ecfe98";
  // A usage probe may refresh a saved login that is not the live one.
  bool refresh_saved_logins = true;
  // Plain http to 127.0.0.1 or localhost passes `trusted_endpoint`.
  bool allow_loopback_http = false;
};

// The endpoints of the engine's environment: the built-in ones, or, when
// TESSARIN_AGENT_PROVIDER_BASE names a loopback fake (tests), every
// address on that base with its own path, and loopback http allowed.
ProviderEndpoints provider_endpoints_from(const env::Environment& env);

// The hosts a login's own server address may name, per provider.
inline constexpr std::string_view xai_domains[] = {"x.ai"};
inline constexpr std::string_view nous_domains[] = {"nousresearch.com"};
inline constexpr std::string_view cursor_domains[] = {"cursor.sh", "cursor.com"};
inline constexpr std::string_view devin_domains[] = {"devin.ai", "windsurf.com", "codeium.com"};

// The one domain whose direct sub-domains are GitHub Enterprise Cloud
// (data residency) hosts.
inline constexpr std::string_view github_enterprise_domain = "ghe.com";

// The address when a login's token may be sent there: https on the default
// port with no credentials, query, fragment or path, to a host under one of
// `domains` (any depth), or, without a list, to a host directly under the
// GitHub Enterprise Cloud domain; a bare host without a list becomes https.
// With `allow_loopback_http`, plain http to 127.0.0.1 or localhost (any
// port) passes too. Nothing otherwise.
std::optional<boost::urls::url> trusted_endpoint(std::string_view text,
                                                 std::optional<std::span<const std::string_view>> domains,
                                                 bool allow_loopback_http);

}  // namespace tessarin::engine::agent_accounts
