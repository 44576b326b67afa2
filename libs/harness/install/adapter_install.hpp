// Private installs of npm-published adapter packages, pinned by version, in
// the engine's adapters folder: the folder layout, the process-wide install
// lock, the npm run into a staging folder, the move into place, the lookup
// of an installed executable and the command line that runs it.
//
// The folder and the programs follow the environment passed in. Lookups are
// short blocking file reads, safe from any thread; installs run
// on the runtime and hold `install_lock()` for their whole length, so one
// managed install runs at a time in the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "harness/adapter/harness_error.hpp"
#include "harness/discovery/version_probe.hpp"

namespace tessarin::harness::adapter_install {

inline constexpr const char* marker_name = ".tessarin-install-ok";
inline constexpr std::chrono::seconds npm_time_limit{600};

struct AdapterPackage {
  std::string package;
  std::string version;
  // "{package}@{version}": npm's argument and the name in messages.
  std::string text() const { return package + "@" + version; }
  friend bool operator==(const AdapterPackage&, const AdapterPackage&) = default;
};

struct AdapterCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  friend bool operator==(const AdapterCommand&, const AdapterCommand&) = default;
};

// The one lock every managed install of the process holds.
rt::AsyncMutex& install_lock();

// TESSARIN_ADAPTERS_DIR, else "adapters" in TESSARIN_DATA_DIR, else
// ~/.tessarin/adapters.
std::optional<std::filesystem::path> adapters_dir(const env::Environment& env);
std::optional<std::filesystem::path> adapter_path(const std::filesystem::path& first,
                                                  const std::filesystem::path& second, const env::Environment& env);
AdapterPackage split_package_spec(std::string_view spec);
std::string package_dir_name(std::string_view package);
std::filesystem::path package_dir(const std::filesystem::path& adapters, const AdapterPackage& package);
// ".tmp-{dir name}-{version}-{pid}" beside the installs.
std::filesystem::path staging_dir(const std::filesystem::path& adapters, const std::string& name,
                                  const std::string& version);

std::optional<std::filesystem::path> bin_entry(const std::filesystem::path& folder, const std::string& package,
                                               const std::string& bin);
std::optional<std::filesystem::path> installed_bin(const AdapterPackage& package, const std::string& bin,
                                                   const env::Environment& env);

// With `integrity` (npm's "sha512-…" form), the package npm installed must
// carry that digest in the install's lockfile, or nothing is put in place
// and none of its scripts run.
rt::Awaitable<HarnessResult<std::filesystem::path>> ensure_adapter(AdapterPackage package, std::string bin,
                                                                   std::string display, env::Environment env,
                                                                   const rt::Clock& clock,
                                                                   std::optional<std::string> integrity = std::nullopt);

// The digest npm recorded for `package` when it installed into `folder`
// (its package-lock.json, else node_modules/.package-lock.json).
std::optional<std::string> installed_integrity(const std::filesystem::path& folder, const std::string& package);

// The install error when the package npm put into `folder` does not carry
// `integrity`.
HarnessResult<void> check_integrity(const std::filesystem::path& folder, const AdapterPackage& package,
                                    std::string_view integrity);

// npm installs `package` into `staging` with every install script held
// back; with `integrity`, the installed package must carry that digest;
// only then do the scripts run (`npm rebuild` in `staging`, with the same
// cache and environment). A wrong digest leaves them unrun.
rt::Awaitable<HarnessResult<void>> install_acp_adapter(std::filesystem::path npm, std::filesystem::path staging,
                                                       std::filesystem::path cache, AdapterPackage package,
                                                       std::optional<std::string> integrity, std::string display,
                                                       env::Environment env, const rt::Clock& clock);

// One rename; no copy, no retry.
Result<void> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// The exit status text, with a hint for npm's errno-like exit codes.
std::string npm_failure_label(std::optional<int> raw_status);
// Standard error (else standard output), trimmed, its last 1200 bytes.
std::string npm_failure_detail(std::string_view stderr_text, std::string_view stdout_text);

HarnessResult<AdapterCommand> command_for_bin(const std::filesystem::path& path, const env::Environment& env,
                                              executable::ExecutableCache& cache);

// Installs ahead of first use; logs the outcome.
rt::Awaitable<void> prewarm_adapter(AdapterPackage package, std::string bin, std::string display,
                                    env::Environment env, const rt::Clock& clock,
                                    std::optional<std::string> integrity = std::nullopt);

}  // namespace tessarin::harness::adapter_install
