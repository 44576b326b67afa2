// The Cloud's side of calls aimed at "cloud" or a Cloud machine (see
// dispatch/cloud_router.hpp): agent-account calls go to the Cloud account
// through the edge, the harness list is the Cloud's, and a model listing
// is answered here only for an agent the vault lets the Cloud run.
#pragma once

#include <memory>

#include "engine/cloud/cloud_access.hpp"
#include "engine/dispatch/cloud_router.hpp"

namespace tessarin::engine::cloud {

class CloudRouting final : public dispatch::CloudRouter {
public:
  explicit CloudRouting(std::shared_ptr<const CloudAccess> access) : access_(std::move(access)) {}

  rt::Awaitable<dispatch::CallResult> agent_account_call(const api::MethodInfo& method, json::Value params) override;
  rt::Awaitable<dispatch::CallResult> list_harnesses() override;
  rt::Awaitable<std::optional<std::string>> models_refusal(json::Value params) override;

private:
  std::shared_ptr<const CloudAccess> access_;
};

}  // namespace tessarin::engine::cloud
