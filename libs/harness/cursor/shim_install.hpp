// The private install of the pinned Cursor SDK with the engine's own shim
// program beside it: the install once per adapters folder (npm into a
// staging folder, the shim and the marker written, one rename into place),
// the content-addressed shim file, and the command that runs it.
//
// Lookups are short blocking file operations, safe from any thread;
// `install_shim` runs on the runtime and holds the process-wide install lock
// while it installs, so concurrent first uses install once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/discovery/version_probe.hpp"
#include "harness/install/adapter_install.hpp"

namespace tessarin::harness::cursor {

inline constexpr std::string_view sdk_pin = "@cursor/sdk@1.0.32";
inline constexpr std::string_view sdk_version = "1.0.32";
// npm's digest of that package: an install that gives another is refused.
inline constexpr std::string_view sdk_integrity =
    "sha512-aimGfsgu4Mp/cZNGT34pY8X4FGTzUPAEnYocYK2o3JqCBiO2RsT9TIrdX9r5gfZ81qkapc66CxatxAN0UZky5A==";
inline constexpr std::string_view shim_file_name = "tessarin-cursor-shim.mjs";
inline constexpr std::string_view shim_override_env = "CURSOR_SDK_SHIM_EXECUTABLE";

// The package's folder name: every "/" becomes "__" and the scope's "@"
// stays ("@cursor__sdk").
std::string sdk_dir_name(std::string_view package);
// "<adapters>/@cursor__sdk/1.0.32"; none without an adapters folder.
std::optional<std::filesystem::path> sdk_package_dir(const env::Environment& env);

// The shim program's text (embedded at build time).
std::string_view shim_text();

// "1.0.32", or "custom override (unverified)" while the override variable
// is set at all.
std::string shim_version_label(const env::Environment& env);

// The installed script of a complete install (its marker present), written
// out when missing; none otherwise.
std::optional<std::filesystem::path> shim_installed(std::string_view spec, std::string_view file_name,
                                                    std::string_view text, const env::Environment& env);

// "<stem>-<sha256 of text>.<ext>" in `folder`: kept when it already holds
// `text`, else written under a temporary name and renamed into place.
HarnessResult<std::filesystem::path> materialize_script(const std::filesystem::path& folder,
                                                        std::string_view file_name, std::string_view text);

// The node the installed SDK in `package_dir` declares it needs, as written
// after ">=" in its package.json's "engines" (the pinned SDK says ">=22.13");
// none when it declares no such floor.
std::optional<std::string> sdk_node_floor(const std::filesystem::path& package_dir);

// How a shim is started: the override (the adapter's, else the variable's),
// else node on the installed shim, installing first when needed. The node
// must be at least the SDK's floor: npm's own node, else the newest one found
// (probed through `executables`; none: a cache of its own).
rt::Awaitable<HarnessResult<adapter_install::AdapterCommand>> install_shim(
    std::optional<std::filesystem::path> executable_override, env::Environment env,
    const rt::Clock& clock, executable::ExecutableCachePtr executables = nullptr);

}  // namespace tessarin::harness::cursor
