// The spaces this device holds, as the scope check of paired devices asks
// for them (remote/scoped.hpp): read from the account's registry at each
// ask. The registry is held weakly: once the engine is gone no space is
// held, so a late call is refused rather than let through.
//
// Thread-safe: each ask is one read under the registry's own lock.
#pragma once

#include <memory>
#include <vector>

#include "engine/dispatch/views.hpp"
#include "remote/scoped.hpp"

namespace tessarin::engine::remote_access {

class RegistrySpaces final : public remote::HostSpaces {
public:
  explicit RegistrySpaces(std::weak_ptr<const dispatch::RegistryView> registry) : registry_(std::move(registry)) {}
  std::vector<remote::HostSpace> spaces() const override;

private:
  std::weak_ptr<const dispatch::RegistryView> registry_;
};

}  // namespace tessarin::engine::remote_access
