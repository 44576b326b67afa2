// The scope a paired device needs for a method: the catalogue's `remote`
// column read as a RemoteScope; none for a method no paired device may
// call. Mutate's ops have their own on top (api/mutate/mutate_ops.hpp).
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "api/methods/method_catalog.hpp"
#include "api/replies/remote_access.hpp"

namespace tessarin::api {

static_assert(static_cast<int>(RemoteUse::Observe) == static_cast<int>(RemoteScope::Observe) &&
                  static_cast<int>(RemoteUse::Drive) == static_cast<int>(RemoteScope::Drive) &&
                  static_cast<int>(RemoteUse::Review) == static_cast<int>(RemoteScope::Review) &&
                  static_cast<int>(RemoteUse::Workspace) == static_cast<int>(RemoteScope::Workspace) &&
                  static_cast<int>(RemoteUse::Terminal) == static_cast<int>(RemoteScope::Terminal) &&
                  static_cast<int>(RemoteUse::Admin) == static_cast<int>(RemoteScope::Admin),
              "the catalogue's scopes are RemoteScope's, in its order");

constexpr std::optional<RemoteScope> paired_scope(const MethodInfo& method) noexcept {
  if (!paired_device_may_call(method.remote)) return std::nullopt;
  return static_cast<RemoteScope>(method.remote);
}

// The same for the method named `name`; none for a name no method has.
inline std::optional<RemoteScope> paired_scope(std::string_view name) noexcept {
  const auto* row = find_method(name);
  return row ? paired_scope(*row) : std::nullopt;
}

}  // namespace tessarin::api
