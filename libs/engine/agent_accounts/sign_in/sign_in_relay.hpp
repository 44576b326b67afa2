// The sign-ins started for another device: which device asked for each and
// on which loopback port its callback listener waits, so that a browser
// callback caught on that device and sent back here reaches the listener,
// and only for the device that asked. Registrations last 900 seconds.
//
// One short lock, never held while waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime/clock.hpp"

namespace tessarin::engine::agent_accounts {

inline constexpr std::chrono::seconds relay_registration_lifetime{900};
inline constexpr std::string_view agent_login_key_prefix = "agent-login:";
inline constexpr std::string_view no_waiting_sign_in_text = "no sign-in is waiting for this callback";
inline constexpr std::string_view other_device_text = "this sign-in callback belongs to another device";

// A key that is not an agent sign-in's.
struct NotAgentLoginKey {
  friend bool operator==(const NotAgentLoginKey&, const NotAgentLoginKey&) = default;
};
struct RelayRefusal {
  std::string text;
  friend bool operator==(const RelayRefusal&, const RelayRefusal&) = default;
};
using RelayLookup = std::variant<std::uint16_t, RelayRefusal, NotAgentLoginKey>;

class SignInRelay {
public:
  explicit SignInRelay(const rt::Clock& clock) : clock_(&clock) {}

  // Replaces an earlier registration of the same login.
  void register_login(const std::string& login_id, std::uint16_t port, const std::string& requester_device_id);
  bool contains(const std::string& login_id) const;
  void remove(const std::string& login_id);
  // Drops expired registrations, then looks "agent-login:<loginId>" up.
  RelayLookup find_agent_login(std::string_view key, std::string_view requester_device_id);

private:
  struct Registration {
    std::string requester;
    std::uint16_t port = 0;
    rt::Instant expires;
  };
  const rt::Clock* clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Registration, std::less<>> registrations_;
};

}  // namespace tessarin::engine::agent_accounts
