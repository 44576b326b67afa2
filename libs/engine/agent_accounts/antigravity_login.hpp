// Antigravity's sign-in as the account list shows it. Antigravity keeps its
// login in its own token files under the Gemini home, which the engine only
// reads: its current sign-in is listed as one active entry, never saved,
// switched or removed here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "api/accounts/agent_accounts_reply.hpp"

namespace tessarin::engine::agent_accounts {

// The sign-in method whose login is present in the Gemini home: the method
// of "antigravity-acp/settings.json" ("oauth-personal" without one, or when
// it cannot be read); an OAuth method counts only when its token file is
// there; any other method counts as it is.
std::optional<std::string> antigravity_login_method(const std::filesystem::path& gemini_home);

// The list entry of Antigravity's sign-in by its method.
api::AgentAccount antigravity_entry(const std::string& method);

}  // namespace tessarin::engine::agent_accounts
