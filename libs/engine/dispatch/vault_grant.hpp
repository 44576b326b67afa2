// The vault's grant to a Cloud runner: the credentials of the account that
// this machine may use (GitHub's token, the agents' logins as the Cloud
// sign-ins stored them), and the two seams around it. The engine proper
// reaches the vault with the runner's identity (`VaultAccess`, provided by
// the sign-in on a runner only); the credentials domain turns the grant
// into git's and the agents' credential files (`CredentialSync`, which the
// runner's session checkout runs before its clone).
//
// Plain records and functions; both seams may be called from any task.
// Every token here is a secret: never logged, never part of an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::dispatch {

struct GithubGrant {
  std::string token;
  std::string username = "x-access-token";
  std::string host = "github.com";
  // Seconds the token stays valid, when the vault says.
  std::optional<std::uint64_t> expires_in;
};
TESSARIN_JSON_RECORD(GithubGrant, "GithubGrant", (token, "token", required), (username, "username", defaulted),
                     (host, "host", defaulted), (expires_in, "expiresIn", default_absent));

// Who a stored Claude Code login belongs to, as the Cloud sign-in handed it
// over.
struct ClaudeLoginProfile {
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> organization;
  std::optional<std::string> plan;
};
TESSARIN_JSON_RECORD(ClaudeLoginProfile, "ClaudeLoginProfile", (email, "email", required),
                     (display_name, "displayName", default_absent), (organization, "organization", default_absent),
                     (plan, "plan", default_absent));

// Claude Code's login: its "claudeAiOauth" object and the profile.
struct ClaudeVaultLogin {
  json::Value credentials;
  ClaudeLoginProfile profile;
};
TESSARIN_JSON_RECORD(ClaudeVaultLogin, "ClaudeVaultLogin", (credentials, "credentials", required),
                     (profile, "profile", required));

// Codex's login: its whole `auth.json`.
struct CodexVaultLogin {
  json::Value auth_json;
};
TESSARIN_JSON_RECORD(CodexVaultLogin, "CodexVaultLogin", (auth_json, "authJson", required));

struct VaultGrant {
  std::optional<GithubGrant> github;
  std::optional<ClaudeVaultLogin> claude;
  std::optional<CodexVaultLogin> codex;
};
TESSARIN_JSON_RECORD(VaultGrant, "VaultGrant", (github, "github", default_absent), (claude, "claude", default_absent),
                     (codex, "codex", default_absent));

// The grant of the moment, or why the vault could not be asked (a text
// without any secret).
struct VaultAccess {
  std::function<rt::Awaitable<Result<VaultGrant>>()> fetch;
};

// Writes the agents' logins and git's access to GitHub from the grant;
// none when GitHub access is set up, else the reason it is not.
struct CredentialSync {
  std::function<rt::Awaitable<std::optional<std::string>>()> sync;
};

}  // namespace tessarin::engine::dispatch
