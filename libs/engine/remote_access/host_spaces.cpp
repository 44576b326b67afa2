#include "engine/remote_access/host_spaces.hpp"

namespace tessarin::engine::remote_access {

std::vector<remote::HostSpace> RegistrySpaces::spaces() const {
  auto registry = registry_.lock();
  if (!registry) return {};
  std::vector<remote::HostSpace> out;
  for (auto& s : registry->own_spaces()) out.push_back({.id = std::move(s.id), .folder = std::move(s.path)});
  return out;
}

}  // namespace tessarin::engine::remote_access
