// Claude Code's sign-in to Anthropic: an OAuth authorization-code grant
// with PKCE, the browser returning to a loopback listener (or, when no
// loopback port can be had, the user pasting the code the provider's page
// shows). The exchanged tokens and the account's profile become Claude
// Code's own credentials and account documents, saved as a slot and made
// live by the accounts rules, or given to a hand-over instead.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/accounts/agent_accounts_reply.hpp"
#include "api/replies/harness_replies.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "engine/agent_accounts/sign_in/pending_logins.hpp"

namespace tessarin::engine::agent_accounts {

class AgentAccounts;
class AgentSignIns;

inline constexpr std::string_view claude_loopback_scope =
    "org:create_api_key user:profile user:inference user:sessions:claude_code user:mcp_servers user:file_upload "
    "user:plugins";
inline constexpr std::string_view claude_paste_scope = "org:create_api_key user:profile user:inference";

// A finished Claude sign-in, before it is saved or handed over.
struct FinishedClaudeLogin {
  std::string account_uuid;
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> organization;
  std::optional<std::string> plan;
  json::Value credentials;    // {"claudeAiOauth": …}
  json::Value claude_config;  // {"oauthAccount": …}
};

// What a hand-over receives: {"credentials", "profile": {email,
// displayName, organization, plan}}.
json::Value claude_hand_over_value(const FinishedClaudeLogin& login);

struct ClaudeCodeExchange {
  std::string code;
  std::string state;
  std::string verifier;
  std::string redirect_uri;  // as sent, not encoded
  std::string scope;
  std::string token_url;
};

// The code for tokens, the profile, then the save (or the hand-over).
rt::Awaitable<Result<void>> exchange_agent_oauth_code(AgentAccounts& accounts, ClaudeCodeExchange exchange,
                                                      std::shared_ptr<LoginHandOver> hand_over);

// The loopback way, falling back to the pasted code.
api::AgentLoginStart start_claude_sign_in(AgentSignIns& sign_ins, std::shared_ptr<LoginHandOver> hand_over);
api::AgentLoginStart start_claude_paste_code(AgentSignIns& sign_ins, std::shared_ptr<LoginHandOver> hand_over);

// CompleteAgentLogin: the pasted "code#state" of a pasted-code sign-in.
rt::Awaitable<Result<api::AgentAccountsSnapshot>> complete_claude_login(AgentSignIns& sign_ins, std::string login_id,
                                                                        std::string pasted);

}  // namespace tessarin::engine::agent_accounts
