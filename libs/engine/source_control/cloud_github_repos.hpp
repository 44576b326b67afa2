// The user's GitHub repositories as the Cloud lists them, for engines
// without a GitHub credentials service of their own: the Cloud domain fills
// `list` (params {query?} → {"repos": [...]}, or the Cloud's refusal).
#pragma once

#include <functional>

#include "base/json/value.hpp"
#include "base/runtime/task.hpp"
#include "rpc/error.hpp"

namespace tessarin::engine::source_control {

struct CloudGithubRepos {
  std::function<rt::Awaitable<rpc::RpcResult<json::Value>>(json::Value params)> list;
};

}  // namespace tessarin::engine::source_control
