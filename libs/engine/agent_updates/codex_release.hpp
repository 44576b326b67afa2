// Installing a new Codex release into a standalone installation: the
// release looked up on GitHub, its package for the installation's target
// downloaded (hashed and counted as it arrives, never held whole), checked
// against the release's size and SHA-256 digest before `tar` sees it,
// unpacked beside the installed releases, checked as a release folder, moved
// into place and made `current`.
//
// A coroutine run inside an apply, which holds the Codex kind; it holds the
// installation's `install.lock` from before the staging folder exists until
// its leftovers are gone, so two installations into one root (from any
// process) never overlap. File work runs on the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/cancellation.hpp"
#include "engine/agent_updates/codex_package.hpp"
#include "engine/agent_updates/harness_updates.hpp"

namespace tessarin::engine::agent_updates {

inline constexpr std::string_view codex_repository = "openai/codex";
inline constexpr std::string_view codex_tag_prefix = "rust-v";

// "{github_web}/openai/codex/releases/download/": the only place a Codex
// release package is taken from.
std::string codex_download_prefix(const ProbeHosts& hosts);

// One asset of a GitHub release, as the install needs it.
struct CodexReleaseAsset {
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::optional<std::uint64_t> size;
};

// The asset named `asset_name` of a release answer, checked: its address
// under `trusted_prefix`, a "sha256:" digest. Else the error text.
std::expected<CodexReleaseAsset, std::string> pick_codex_asset(std::string_view release_json,
                                                               std::string_view asset_name,
                                                               std::string_view trusted_prefix);

struct CodexReleaseInstall {
  std::shared_ptr<HarnessUpdates> updates;
  HarnessKind kind = HarnessKind::Codex;
  StandaloneCodex installation;
  // The state's newest version: the release to install.
  std::optional<std::string> version;
  rt::CancellationToken cancel;
  // The apply's step into "installing"; an error text refuses it.
  std::function<rt::Awaitable<std::optional<std::string>>()> begin_install;
};

// None once the release is `current`; else the error text.
rt::Awaitable<std::optional<std::string>> install_codex_release(CodexReleaseInstall install);

}  // namespace tessarin::engine::agent_updates
