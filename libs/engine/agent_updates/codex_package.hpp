// A Codex standalone installation: a root whose `releases/` folder keeps
// each release ("{version}-{target}") and whose `current` link names the
// active one. Its package manifest, the recognition of an installation from
// the program's path, the install lock, the checks of a release folder and
// the one-step switch of `current`.
//
// Blocking file work, no state: call from the blocking pool. The lock is
// exclusive across processes and taken without waiting.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/unique_fd.hpp"
#include "base/json/record.hpp"

namespace tessarin::engine::agent_updates {

struct CodexPackageManifest {
  std::uint32_t layout_version = 0;
  std::string version;
  std::string target;
  std::string variant;
  std::string entrypoint;
  std::string resources_dir;
  std::string path_dir;
  friend bool operator==(const CodexPackageManifest&, const CodexPackageManifest&) = default;
};
TESSARIN_JSON_RECORD(CodexPackageManifest, "CodexPackageManifest",
  (layout_version, "layoutVersion", required), (version, "version", required), (target, "target", required),
  (variant, "variant", required), (entrypoint, "entrypoint", required), (resources_dir, "resourcesDir", required),
  (path_dir, "pathDir", required));

std::expected<CodexPackageManifest, std::string> read_codex_package_manifest(const std::filesystem::path& release);

// 1 to 128 of ASCII letters, digits, "+-._", and neither "." nor "..".
bool is_safe_release_component(std::string_view text);

struct StandaloneCodex {
  std::filesystem::path root;
  std::string target;
  friend bool operator==(const StandaloneCodex&, const StandaloneCodex&) = default;
};

// The installation the executable is the active release of, if it is one.
std::optional<StandaloneCodex> detect_standalone_codex(const std::filesystem::path& executable);

// Holds root/install.lock until it goes.
class CodexInstallLock {
public:
  explicit CodexInstallLock(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  CodexInstallLock(CodexInstallLock&&) noexcept = default;
  CodexInstallLock& operator=(CodexInstallLock&&) noexcept = default;
  CodexInstallLock(const CodexInstallLock&) = delete;
  CodexInstallLock& operator=(const CodexInstallLock&) = delete;
  ~CodexInstallLock();

private:
  fs::UniqueFd fd_;
};

std::expected<CodexInstallLock, std::string> lock_codex_install(const std::filesystem::path& root);

// None when the folder is the release asked for and safe to run; else why not.
std::optional<std::string> verify_codex_package(const std::filesystem::path& release, std::string_view version,
                                                std::string_view target);

// Points root/current at the release in one step; `id` names the temporary link.
std::optional<std::string> activate_codex_release(const std::filesystem::path& root,
                                                  const std::filesystem::path& release, std::string_view id);

}  // namespace tessarin::engine::agent_updates
