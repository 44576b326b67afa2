// How CloneRepo sets up git's access to GitHub first, on an engine that
// manages credentials from the vault: the credentials service provides it.
// `refresh` never fails the clone; it answers the clone note (why GitHub
// access is not set up), or none. Safe to call from any task.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/runtime/task.hpp"

namespace tessarin::engine::repos {

struct CloneCredentials {
  std::function<rt::Awaitable<std::optional<std::string>>()> refresh;
};

}  // namespace tessarin::engine::repos
