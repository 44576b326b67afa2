#include "engine/sessions/codex_home.hpp"

#include <string>

#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::sessions {

std::optional<std::filesystem::path> managed_codex_home(const std::filesystem::path& data_dir,
                                                        const env::Environment& env) {
  if (harness::device_platform(env) != "cloud") return std::nullopt;
  return data_dir / std::string(managed_codex_home_name);
}

std::filesystem::path codex_home(const std::filesystem::path& data_dir, const std::filesystem::path& home,
                                 const env::Environment& env) {
  if (auto managed = managed_codex_home(data_dir, env)) return *managed;
  if (auto set = env.raw("CODEX_HOME"); set && !set->empty()) return std::filesystem::path(*set);
  return home / ".codex";
}

}  // namespace tessarin::engine::sessions
