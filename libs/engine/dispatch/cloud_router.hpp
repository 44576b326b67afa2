// What the routing asks of the Cloud for calls aimed at "cloud" or a Cloud
// machine: the agent-account methods on the Cloud account, the agents the
// Cloud runs, and whether a model listing for a Cloud target may be
// answered here. The Cloud domain implements it; an engine without it
// refuses these calls as signed out.
//
// Shared by every call; safe to use from any task.
#pragma once

#include <optional>
#include <string>

#include "api/methods/method_catalog.hpp"
#include "base/json/value.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::dispatch {

class CloudRouter {
public:
  virtual ~CloudRouter() = default;
  virtual rt::Awaitable<CallResult> agent_account_call(const api::MethodInfo& method, json::Value params) = 0;
  virtual rt::Awaitable<CallResult> list_harnesses() = 0;
  // The refusal of a ListModels call with these params, or none.
  virtual rt::Awaitable<std::optional<std::string>> models_refusal(json::Value params) = 0;
};

}  // namespace tessarin::engine::dispatch
