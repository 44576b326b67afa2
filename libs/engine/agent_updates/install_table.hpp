// Per agent kind: where its newest release is published, which arguments
// print its version, and what the user runs to update it; and the path
// rules that tell how a program was installed (npm, Homebrew, cargo, its
// vendor's installer).
//
// Pure functions over a path (resolved through the file system, a path
// that does not resolve is used as given); safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/harness/harness_updates.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::engine::agent_updates {

namespace latest {
struct AcpRegistry {};
struct ClaudeChannel {};
struct NpmPackage {
  std::string package;
};
struct OpenCodeNpm {};
struct GitHubRelease {
  std::string repository;
  std::string tag_prefix;
};
struct CheckCommand {
  std::vector<std::string> args;
};
struct HermesCheck {};
struct None {};
}  // namespace latest

using LatestSource = std::variant<latest::AcpRegistry, latest::ClaudeChannel, latest::NpmPackage, latest::OpenCodeNpm,
                                  latest::GitHubRelease, latest::CheckCommand, latest::HermesCheck, latest::None>;

struct AgentUpdateSpec {
  LatestSource latest_source;
  std::vector<std::string> version_args;
  std::string display_command;
};

struct HomebrewInstall {
  std::filesystem::path brew;
  std::string name;
  bool cask = false;
  friend bool operator==(const HomebrewInstall&, const HomebrewInstall&) = default;
};

AgentUpdateSpec update_spec_for(proto::HarnessKind kind);
api::HarnessUpdateSource classify_install_source(const std::filesystem::path& executable);
std::optional<HomebrewInstall> detect_homebrew_install(const std::filesystem::path& executable);
// "latest", "stable" or none, from a Homebrew folder of Claude Code.
std::optional<std::string> claude_homebrew_channel(const std::filesystem::path& executable);
std::optional<std::string> claude_package_manager_hint(const std::filesystem::path& executable);
// None when the engine can apply the update itself. `engine_server`: the
// executable is the Antigravity server the engine installed and manages
// (`is_engine_antigravity_server`).
std::optional<std::string> manual_update_command(proto::HarnessKind kind, const std::filesystem::path& executable,
                                                 bool can_apply, bool engine_server = false);
// "@opencode/cli" from major 2 on, else "opencode-ai".
std::string opencode_npm_package(std::string_view installed_version);

}  // namespace tessarin::engine::agent_updates
