// The account registry's rows that the repository arms read (a project's
// space, a chat's row). The registry is held by the workspace host, which
// is built on the repositories: it provides these reads, so the
// repositories name what they read and never include it.
//
// The functions are thread-safe short reads, as the host's own are.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "doc/registry/tables.hpp"

namespace tessarin::engine::repos {

struct RegistryRows {
  std::function<std::optional<registry::Space>(std::string_view space_id)> find_space;
  std::function<std::optional<registry::Chat>(std::string_view chat_id)> find_chat;
};

}  // namespace tessarin::engine::repos
