// OpenCode's configuration folder as a start with the network up leaves
// it: holding the plugin package OpenCode installs there. A start given a
// plugin (the engine's read guard) waits for that install, which offline
// fails only after npm's retries, about a minute; tests run offline.
#pragma once

#include <filesystem>
#include <fstream>

namespace tessarin::test {

// `config_home` is OpenCode's XDG_CONFIG_HOME.
inline void place_opencode_plugin_package(const std::filesystem::path& config_home) {
  const auto folder = config_home / "opencode";
  std::filesystem::create_directories(folder / "node_modules");
  std::ofstream(folder / "package.json") << R"({"dependencies":{"@opencode-ai/plugin":"1.19.5"}})";
  std::ofstream(folder / "package-lock.json") << R"({"packages":{"":{"dependencies":{"@opencode-ai/plugin":"1.19.5"}}}})";
}

}  // namespace tessarin::test
