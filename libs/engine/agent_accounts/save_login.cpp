#include "engine/agent_accounts/save_login.hpp"

#include "base/log/log.hpp"

namespace tessarin::engine::agent_accounts {

constexpr std::string_view log_target = "tessarin_engine::agent_accounts";

Result<void> save_captured_login(const std::filesystem::path& data_dir, HarnessKind harness, const CapturedLogin& login,
                                 std::int64_t now_ms) {
  if (!login.credentials) return {};
  const auto id = slot_id(harness, login.account_key);
  const auto existing = read_slot(data_dir, harness, id);
  if (harness == HarnessKind::ClaudeCode && existing) {
    auto saved = claude_refresh_identity(existing->credentials);
    auto live = claude_refresh_identity(*login.credentials);
    // Claude Code refreshed the slot's tokens after this live copy was read
    // (or another sign-in did): keep the newer tokens.
    if (saved && live && live->second < saved->second && live->first != saved->first) {
      LOG_WARN(log_target, "live Claude login is older than its slot; slot kept", {"slot", id});
      return {};
    }
  }
  Slot slot = slot_from_capture(harness, login, now_ms);
  if (!login.replace_profile && existing) slot.profile = existing->profile;
  return save_slot(data_dir, std::move(slot));
}

}  // namespace tessarin::engine::agent_accounts
