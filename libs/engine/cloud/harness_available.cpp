/*
 * Ties each agent kind to its two vault providers and looks for one usable connection among them;
 * the list function runs the same test for both kinds.
 */
#include "engine/cloud/harness_available.hpp"

#include <algorithm>
#include <array>

namespace tessarin::engine::cloud {

bool harness_available(const std::vector<api::VaultConnection>& connections, std::string_view kind) {
  std::array<api::VaultProvider, 2> providers{};
  if (kind == "claude-code") providers = {api::VaultProvider::Claude, api::VaultProvider::AnthropicKey};
  else if (kind == "codex") providers = {api::VaultProvider::Codex, api::VaultProvider::OpenaiKey};
  else return false;
  // One match is enough. A connected entry with accounts == 2 and has_active false fails, while
  // one with accounts == 0 passes without an active account.
  return std::ranges::any_of(connections, [&](const api::VaultConnection& c) {
    return std::ranges::find(providers, c.provider) != providers.end() &&
           c.status == api::VaultConnectionStatus::Connected && (c.has_active || c.accounts == 0);
  });
}

std::vector<std::string> available_harnesses(const std::vector<api::VaultConnection>& connections) {
  std::vector<std::string> out;
  for (std::string_view kind : {"claude-code", "codex"})
    if (harness_available(connections, kind)) out.emplace_back(kind);
  return out;
}

}  // namespace tessarin::engine::cloud
