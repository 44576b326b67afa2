#include "engine/agent_accounts/sign_in/sign_in_relay.hpp"

#include <iterator>

namespace tessarin::engine::agent_accounts {

void SignInRelay::register_login(const std::string& login_id, std::uint16_t port,
                                 const std::string& requester_device_id) {
  std::lock_guard lock(mutex_);
  registrations_.insert_or_assign(login_id, Registration{requester_device_id, port,
                                                         clock_->now() + relay_registration_lifetime});
}

bool SignInRelay::contains(const std::string& login_id) const {
  std::lock_guard lock(mutex_);
  return registrations_.contains(login_id);
}

void SignInRelay::remove(const std::string& login_id) {
  std::lock_guard lock(mutex_);
  registrations_.erase(login_id);
}

RelayLookup SignInRelay::find_agent_login(std::string_view key, std::string_view requester_device_id) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  std::erase_if(registrations_, [&](const auto& entry) { return entry.second.expires < now; });
  if (!key.starts_with(agent_login_key_prefix)) return NotAgentLoginKey{};
  auto it = registrations_.find(key.substr(agent_login_key_prefix.size()));
  if (it == registrations_.end()) return RelayRefusal{std::string(no_waiting_sign_in_text)};
  if (it->second.requester != requester_device_id) return RelayRefusal{std::string(other_device_text)};
  return it->second.port;
}

}  // namespace tessarin::engine::agent_accounts
